#include "win/dllsearch_win.h"

#include <windows.h>

#include "base/calls_win.h"

namespace vrel::win {

void narrowDllSearch() {
    // kernel32 is a KnownDLL, so importing this entry point directly cannot be planted. A failure
    // leaves the default order, which the System32-only binding of our own DLLs does not rely on.
    pSetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace vrel::win
