#include "win/dllsearch_win.h"

#include <windows.h>

namespace vrel::win {

void narrowDllSearch() {
    // kernel32 is a KnownDLL, so importing this entry point directly cannot be planted. A failure
    // leaves the default order, which the System32-only binding of our own DLLs does not rely on.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace vrel::win
