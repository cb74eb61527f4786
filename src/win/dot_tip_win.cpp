#include "win/dot_tip_win.h"

#include <windows.h>

#include "base/handle_win.h"
#include "core/windows_path.h"
#include "win/setup_win.h"
#include "win/tray_win.h"
#include "win/win32.h"

namespace vrel::win {

bool showDotTipOnce(const std::string& appDir, const std::optional<std::wstring>& exe, const Notify& notify) {
    // Only the installed copy: the copy that was just started, or one that has never shown the tip
    // (it may have been installed before the tip existed).
    if (!exe || !isInstalledPlace(*exe, installTarget(appDir))) return false;
    const std::wstring marker = utf16(joinPath({appDir, dotTipMarker}));
    if (pGetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    // Not shown (the shell was not ready): the next start tries again.
    if (!notify(dotTipTitle, dotTipText)) return false;
    unique_kernel_handle f(
        pCreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) f.release();
    return true;
}

void showDotTipOnce(TrayWin& tray, const std::string& appDir) {
    showDotTipOnce(appDir, exePath(),
                   [&tray](std::string_view title, std::string_view text) { return tray.notify(title, text); });
}

}  // namespace vrel::win
