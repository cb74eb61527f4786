// The start-up gate: one instance per log-on session, and the self-install into the per-user folder
// with its autostart value.
//
// The gate comes in two halves so that a second start never empties the running instance's log:
// claimInstance runs before the log file is opened, installAndHandOver after it, so the install's
// own lines still reach the log. setup runs both, for callers that have no log to protect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "win/files_win.h"

namespace vrel::win {

inline constexpr std::wstring_view instanceMutexName = L"Local\\vrel-agent";
inline constexpr std::wstring_view autostartKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view autostartValue = L"vrel";
inline constexpr std::wstring_view alreadyRunningText = L"vrel is already running. Look for the orange dot in the tray.";

// Claims the instance mutex. When another instance holds it, shows the message box and answers false once the user has closed it: the process is to end.
bool claimInstance();

// Installs; when a copy was just made, closes the instance mutex and starts the copy. False when
// this process is to end because the copy has taken over.
bool installAndHandOver(const std::string& appDir);

// The whole gate in one call: claimInstance, then installAndHandOver.
bool setup(const std::string& appDir);

// Copies the running executable to appDir\vrel-agent.exe unless it runs from there already, and
// writes the autostart value. The target when a copy was just made, else empty.
std::wstring install(const std::string& appDir);

// ---- Pieces of the gate, exposed for tests ------------------------------------------------------

// `path` made absolute against the working folder; `path` itself when the system cannot.
std::wstring fullPath(const std::wstring& path);
// appDir joined with "vrel-agent.exe", made absolute against the working folder.
std::wstring installTarget(const std::string& appDir);
// The running executable's full path; empty when the system cannot give it.
std::optional<std::wstring> exePath();
// `exe`, cleaned lexically, names `target` regardless of letter case (simple case folding).
bool isInstalledPlace(std::wstring_view exe, std::wstring_view target);
// install with the executable's path given: empty `exe` means it is unknown. The copy is written
// beside `target` and moved over it only once whole.
std::wstring installFrom(const std::optional<std::wstring>& exe, const std::wstring& target);
// The same with the file writes going through `write` (WriteFile's contract: false with the
// system's last error set), so a test can fail the copy part-way.
std::wstring installFrom(const std::optional<std::wstring>& exe, const std::wstring& target, const FileWriter& write);
// Closes the instance mutex, then starts `target` with no arguments without waiting for it, in
// `workingFolder` (empty: this process's own), with the right to take the foreground. True when the
// start failed and this process carries on (the failure is logged).
bool handOver(const std::wstring& target, const std::wstring& workingFolder = {});
// The working folder for the installed copy: appDir (the folder of `target`), so that the folder of
// the first start is not held open; empty (this process's own) when appDir is relative.
std::wstring copyWorkingFolder(const std::string& appDir, const std::wstring& target);
// HKCU\...\Run "vrel" = "<target>" (REG_SZ); failures are silent.
void writeAutostart(const std::wstring& target);

}  // namespace vrel::win
