// Leaving a PC the way Windows programs leave: the per-user entry in Settings → Apps that install
// writes, and `vrel-agent.exe /uninstall`, which ends a running instance and removes every trace.
//
// The running executable cannot delete itself, and a per-user program has no right to schedule a
// delete at reboot. So the installed copy hands the last step to a copy of itself in the temporary
// folder: that copy waits for this process to end, deletes the installed copy and the folder, and
// ends. It runs from a file opened for deletion on close whose handle it inherited, so the file goes
// when that last handle closes with it, where the system allows it while the image is still mapped;
// a copy left behind is swept away by the next uninstall's copy.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::win {

inline constexpr std::wstring_view uninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\vrel";
inline constexpr std::wstring_view uninstallQuestion = L"Remove vrel from this PC? Timers will no longer show on it.";
inline constexpr std::wstring_view nothingToRemoveText = L"vrel is not installed on this PC: there is nothing to remove.";
inline constexpr std::wstring_view publisherName = L"vrel";
inline constexpr std::wstring_view notRemovedText =
    L"vrel could not be removed completely. Its entry in Settings \u2192 Apps stays, so that removing it "
    L"can be tried again.";

// HKCU\...\Uninstall\vrel for the installed copy `target`. A failure is logged and changes nothing
// else.
void writeUninstallEntry(const std::wstring& target);

// How an uninstall speaks to the person at the PC: message boxes in the agent, scripted answers in
// tests.
struct UninstallDialog {
    std::function<bool(std::wstring_view question)> ask;  // true for "Yes"
    std::function<void(std::wstring_view text)> tell;
};
UninstallDialog messageBoxes();

// Runs the request of this process's command line when it is an uninstall or its hand-over; true
// when it was one and the process is to end now.
bool runUninstallRequest(const wchar_t* commandLine, const std::string& appDir);

// `/uninstall` for the per-user folder appDir: asks once; on "Yes" ends the running instance, then
// deletes the token, the logs, the installed copy (through a temporary copy when it is this
// program) and the folder when it is empty, and last the autostart value and the uninstall entry
// where they name this install. Says so when there is nothing to remove, and when the installed
// copy can be neither deleted nor handed over (the two registry entries then stay).
void uninstall(const std::string& appDir, const UninstallDialog& ui);
// The same as run by the program at `exe` (empty: unknown).
void uninstallAs(const std::optional<std::wstring>& exe, const std::string& appDir, const UninstallDialog& ui);

// ---- Pieces, exposed for tests ------------------------------------------------------------------

// Asks the instance of this log-on session to quit, as "Quit" does, and waits up to `limit` for its
// process to end. True when no instance is left.
bool stopRunningInstance(std::chrono::milliseconds limit);

// What of the program exists for appDir: the autostart value and the uninstall entry where they
// name this install, the folder.
std::vector<std::wstring> installedTraces(const std::string& appDir);

// A new, unpredictable name for the temporary copy in `tempDir`.
std::wstring temporaryCopyPath(const std::wstring& tempDir);

// The hand-over's second half, in the temporary copy: when `parent` is a process that runs
// `target`, waits for it to end, then deletes `target` (only a file named vrel-agent.exe) and its
// folder when that is empty; otherwise deletes nothing.
void finishUninstall(HANDLE parent, const std::wstring& target);

}  // namespace vrel::win
