// Finding the dot: a new tray icon on Windows 11 starts out in the overflow flyout, out of sight.
// After the first start of the installed copy (the hand-over) the icon says once where it lives and
// how to keep it visible; a file in the per-user folder remembers that it did.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::win {

class TrayWin;

inline constexpr std::string_view dotTipTitle = "vrel is running";
inline constexpr std::string_view dotTipText =
    "The orange dot by the clock is vrel. If you can't see it, click the ^ arrow next to the clock, "
    "then drag the dot onto the taskbar to keep it visible.";
// The file in the per-user folder that says the tip was shown.
inline constexpr std::string_view dotTipMarker = "dot-tip-shown";

// Shows a notification; false when it could not be shown.
using Notify = std::function<bool(std::string_view title, std::string_view text)>;

// When `exe` is the installed copy (appDir's vrel-agent.exe) and appDir holds no marker: shows the
// tip through `notify` and, once it was shown, writes the marker. True when it was shown now.
bool showDotTipOnce(const std::string& appDir, const std::optional<std::wstring>& exe, const Notify& notify);

// The same for this process, through its tray icon.
void showDotTipOnce(TrayWin& tray, const std::string& appDir);

}  // namespace vrel::win
