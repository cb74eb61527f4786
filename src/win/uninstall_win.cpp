#include "win/uninstall_win.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/handle_win.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "net/syserror_win.h"
#include "protocol/protocol.h"
#include "win/dot_tip_win.h"
#include "win/setup_win.h"
#include "win/tray_win.h"
#include "win/win32.h"

namespace vrel::win {
namespace {

using namespace std::chrono_literals;

// The files the agent keeps in its folder besides the installed copy.
constexpr std::string_view dataFiles[] = {"token", "agent.log", "agent.log.1", dotTipMarker};
constexpr std::wstring_view installedName = L"vrel-agent.exe";
constexpr std::wstring_view tempCopyPrefix = L"vrel-uninstall-";

// The system's text for `code`, or its number when the system has none.
std::string systemText(DWORD code) {
    std::string text = net::systemMessage(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::wstring folderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Sets every value of the entry; the first failure's code, or ERROR_SUCCESS.
LONG setEntryValues(HKEY key, const std::wstring& target) {
    auto text = [&](const wchar_t* name, const std::wstring& value) {
        return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    };
    auto number = [&](const wchar_t* name, DWORD value) {
        return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                sizeof value);
    };
    WIN32_FILE_ATTRIBUTE_DATA file{};
    std::uint64_t bytes = 0;
    if (::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &file)) {
        bytes = (std::uint64_t{file.nFileSizeHigh} << 32) | file.nFileSizeLow;
    }
    const LONG results[] = {
        text(L"DisplayName", L"vrel"),
        text(L"DisplayVersion", utf16(agentVersion)),
        text(L"Publisher", std::wstring(publisherName)),
        text(L"DisplayIcon", target + L",0"),
        text(L"InstallLocation", folderOf(target)),
        // Quoted like the autostart value, so a path with blanks stays one program name.
        text(L"UninstallString", L"\"" + target + L"\" " + utf16(uninstallSwitch)),
        number(L"EstimatedSize", static_cast<DWORD>((bytes + 1023) / 1024)),
        number(L"NoModify", 1),
        number(L"NoRepair", 1),
    };
    for (LONG r : results) {
        if (r != ERROR_SUCCESS) return r;
    }
    return ERROR_SUCCESS;
}

// The user's temporary folder, with its trailing backslash; empty when the system cannot say.
std::wstring temporaryFolder() {
    wchar_t tmp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) return {};
    return std::wstring(tmp, n);
}

// Starts the temporary copy that deletes `target` once this process has ended. False when it could
// not be started; nothing of it is left then.
bool handOverToTemporaryCopy(const std::wstring& exe, const std::wstring& target) {
    const std::wstring tempDir = temporaryFolder();
    if (tempDir.empty()) return false;
    const std::wstring copy =
        tempDir + std::wstring(tempCopyPrefix) + std::to_wstring(::GetCurrentProcessId()) + L".exe";
    if (!::CopyFileW(exe.c_str(), copy.c_str(), FALSE)) {
        logLine("uninstall: copy to " + utf8(copy) + ": " + systemText(::GetLastError()));
        return false;
    }
    // The copy deletes itself: this handle, inherited by the copy's process, is the file's last one
    // once this process has ended, and it closes when the copy ends. The image loader opens the file
    // sharing delete, so the start is not refused.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    unique_kernel_handle self(::CreateFileW(copy.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                            &inherit, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE,
                                            nullptr));
    if (self.get() == INVALID_HANDLE_VALUE) {
        self.release();
        ::DeleteFileW(copy.c_str());
        return false;
    }
    HANDLE parentRaw = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                           &parentRaw, SYNCHRONIZE, TRUE, 0)) {
        return false;
    }
    unique_kernel_handle parent(parentRaw);
    std::wstring cmdLine = utf16(quoteArgument(utf8(copy))) + L" " + utf16(finishUninstallSwitch) +
                           L" " + std::to_wstring(reinterpret_cast<std::uintptr_t>(parentRaw)) +
                           L" " + utf16(quoteArgument(utf8(target)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Its working folder is the temporary one: a process's current folder cannot be removed.
    if (!::CreateProcessW(copy.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          tempDir.c_str(), &si, &pi)) {
        logLine("uninstall: start " + utf8(copy) + ": " + systemText(::GetLastError()));
        return false;
    }
    unique_kernel_handle process(pi.hProcess), thread(pi.hThread);
    return true;
}

// A deleted executable's image can be held for a moment after its process has been signalled (and
// a scanner may hold any new file): try again for a few seconds.
void deleteSoon(const std::wstring& path) {
    for (int i = 0; i < 40; ++i) {
        if (::DeleteFileW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND ||
            ::GetLastError() == ERROR_PATH_NOT_FOUND) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// The temporary copies that earlier uninstalls left behind, which happens where the system declined
// a copy's delete-on-close: removed here, all but the running one (which cannot be).
void sweepEarlierCopies() {
    const std::wstring tempDir = temporaryFolder();
    if (tempDir.empty()) return;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW((tempDir + std::wstring(tempCopyPrefix) + L"*.exe").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> found;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) found.emplace_back(fd.cFileName);
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    for (const std::wstring& name : found) ::DeleteFileW((tempDir + name).c_str());
}

}  // namespace

void writeUninstallEntry(const std::wstring& target) {
    HKEY raw = nullptr;
    LONG r = ::RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &raw, nullptr);
    if (r == ERROR_SUCCESS) {
        unique_hkey key(raw);
        r = setEntryValues(key.get(), target);
    }
    if (r != ERROR_SUCCESS) {
        logLine("uninstall entry: " + systemText(static_cast<DWORD>(r)));
    }
}

UninstallDialog messageBoxes() {
    return {
        [](std::wstring_view question) {
            return ::MessageBoxW(nullptr, std::wstring(question).c_str(), L"vrel",
                                 MB_YESNO | MB_DEFBUTTON2) == IDYES;
        },
        [](std::wstring_view text) { ::MessageBoxW(nullptr, std::wstring(text).c_str(), L"vrel", MB_OK); },
    };
}

bool runUninstallRequest(const wchar_t* commandLine, const std::string& appDir) {
    const StartRequest r = startRequestFrom(utf8(commandLine ? commandLine : L""));
    switch (r.kind) {
    case StartRequest::Kind::run:
        return false;
    case StartRequest::Kind::uninstall:
        uninstall(appDir, messageBoxes());
        return true;
    case StartRequest::Kind::finishUninstall:
        finishUninstall(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(r.waitHandle)),
                        utf16(r.target));
        return true;
    }
    return false;
}

bool stopRunningInstance(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (HWND tray = ::FindWindowW(TrayWin::windowClass, nullptr)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        DWORD pid = 0;
        ::GetWindowThreadProcessId(tray, &pid);
        unique_kernel_handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
        // WM_CLOSE takes the same road as "Quit": the icon goes and the process ends.
        ::PostMessageW(tray, WM_CLOSE, 0, 0);
        if (process) {
            ::WaitForSingleObject(process.get(), static_cast<DWORD>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 100ms));
        }
    }
    return true;
}

std::vector<std::wstring> installedTraces(const std::string& appDir) {
    std::vector<std::wstring> found;
    wchar_t buf[1024] = {};
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(),
                       std::wstring(autostartValue).c_str(), RRF_RT_ANY, nullptr, buf,
                       &size) == ERROR_SUCCESS) {
        found.push_back(L"HKCU\\" + std::wstring(autostartKey) + L" " + std::wstring(autostartValue));
    }
    HKEY raw = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), 0, KEY_READ, &raw) ==
        ERROR_SUCCESS) {
        unique_hkey key(raw);
        found.push_back(L"HKCU\\" + std::wstring(uninstallKey));
    }
    const std::wstring dir = fullPath(utf16(appDir));
    if (exists(dir)) found.push_back(dir);
    return found;
}

void uninstall(const std::string& appDir, const UninstallDialog& ui) {
    if (installedTraces(appDir).empty()) {
        ui.tell(nothingToRemoveText);
        return;
    }
    if (!ui.ask(uninstallQuestion)) return;
    // Carries on after a few seconds whatever happened: what the instance holds open stays.
    stopRunningInstance(5s);
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(),
                         std::wstring(autostartValue).c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str());
    const std::wstring dir = fullPath(utf16(appDir));
    for (std::string_view name : dataFiles) ::DeleteFileW((dir + L"\\" + utf16(name)).c_str());
    const std::wstring target = dir + L"\\" + std::wstring(installedName);
    const std::optional<std::wstring> exe = exePath();
    if (exe && exists(target) && isInstalledPlace(fullPath(*exe), target) &&
        handOverToTemporaryCopy(*exe, target)) {
        return;
    }
    deleteSoon(target);
    ::RemoveDirectoryW(dir.c_str());
}

void finishUninstall(HANDLE parent, const std::wstring& target) {
    // Only an inherited process handle is waited for; anything else ends the copy here.
    if (::WaitForSingleObject(parent, 30000) != WAIT_OBJECT_0) return;
    ::CloseHandle(parent);
    const std::size_t slash = target.find_last_of(L'\\');
    const std::wstring_view name = std::wstring_view(target).substr(slash + 1);
    if (slash == std::wstring::npos ||
        ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), installedName.data(),
                               static_cast<int>(installedName.size()), TRUE) != CSTR_EQUAL) {
        return;
    }
    deleteSoon(target);
    ::RemoveDirectoryW(folderOf(target).c_str());
    sweepEarlierCopies();
}

}  // namespace vrel::win
