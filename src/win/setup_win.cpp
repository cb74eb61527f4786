#include "win/setup_win.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/handle_win.h"
#include "core/windows_path.h"
#include "core/log.h"
#include "win/files_win.h"
#include "win/uninstall_win.h"
#include "win/win32.h"

namespace vrel::win {
namespace {

// The instance mutex, held until the process ends unless the hand-over gives it up.
unique_kernel_handle& instanceMutex() {
    static unique_kernel_handle h;
    return h;
}

// Writes `data` to `file`, whole and flushed; failures name `path`.
std::string writeWholeFile(HANDLE file, const std::wstring& path, const std::vector<std::uint8_t>& data,
                           const FileWriter& write) {
    if (std::string err = writeAll(file, path, data, write); !err.empty()) return err;
    if (!pFlushFileBuffers(file)) return fileError("write", path, pGetLastError());
    return {};
}

// The copy is made beside `target` under a temporary name and renamed over it in one step, so a
// copy that fails part-way (a full disk) leaves the older copy whole and the autostart value
// naming a program that starts. Whatever lies at the temporary name is removed first (a link
// itself, never what it leads to) and the file is then made new, so no other file is written.
std::string replaceWholeFile(const std::wstring& target, const std::vector<std::uint8_t>& data,
                             const FileWriter& write) {
    const std::wstring temp = target + L".new";
    if (std::string err = removeAt(temp); !err.empty()) return err;
    // Shared for delete only, so that it can be renamed while this handle stays open and is
    // removed through the handle when anything fails.
    NewFile made = createNewFile(temp, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE);
    if (!made.err.empty()) return made.err;
    std::string err = writeWholeFile(made.handle.get(), temp, data, write);
    if (err.empty() && !pMoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = fileError("replace " + utf8(target) + " with", temp, pGetLastError());
    }
    if (!err.empty()) deleteOnClose(made.handle.get());
    return err;
}

bool writeChunk(void* file, const std::uint8_t* data, unsigned long size, unsigned long& written) {
    DWORD put = 0;
    BOOL ok = pWriteFile(file, data, size, &put, nullptr);
    written = put;
    return ok;
}

// Writes the autostart value and the uninstall entry when it goes out of scope, so no way out of
// install can skip them; but only when the installed copy is there, so that a failed first install
// leaves no entry in Settings → Apps that points at nothing.
class AutostartOnExit {
public:
    explicit AutostartOnExit(const std::wstring& target) : target_(target) {}
    ~AutostartOnExit() {
        const DWORD attributes = pGetFileAttributesW(target_.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) writeAutostart(target_);
    }
    AutostartOnExit(const AutostartOnExit&) = delete;
    AutostartOnExit& operator=(const AutostartOnExit&) = delete;

private:
    const std::wstring& target_;
};

}  // namespace

bool claimInstance() {
    pSetLastError(ERROR_SUCCESS);
    HANDLE h = pCreateMutexW(nullptr, FALSE, std::wstring(instanceMutexName).c_str());
    const DWORD err = pGetLastError();
    // Kept open in both cases: an existing one only shows it is taken; a new one is ours.
    instanceMutex().reset(h);
    if (h && err == ERROR_ALREADY_EXISTS) {
        pMessageBoxW(nullptr, std::wstring(alreadyRunningText).c_str(), L"vrel", 0);
        return false;
    }
    return true;
}

bool installAndHandOver(const std::string& appDir) {
    std::wstring target = install(appDir);
    if (target.empty()) return true;
    return handOver(target, copyWorkingFolder(appDir, target));
}

std::wstring copyWorkingFolder(const std::string& appDir, const std::wstring& target) {
    // A relative appDir must keep resolving to the same folder in the copy, so the copy keeps this
    // working folder; started inside appDir it would install itself one level deeper.
    std::string_view rest(appDir);
    if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) return {};
    std::wstring folder = target.substr(0, target.find_last_of(L'\\'));
    if (!folder.empty() && folder.back() == L':') folder += L'\\';  // "C:" alone is drive-relative
    return folder;
}

bool setup(const std::string& appDir) { return claimInstance() && installAndHandOver(appDir); }

std::wstring install(const std::string& appDir) {
    std::optional<std::wstring> exe = exePath();
    if (!exe) return {};
    return installFrom(exe, installTarget(appDir));
}

std::wstring fullPath(const std::wstring& path) {
    const DWORD n = pGetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD got = pGetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return path;
    full.resize(got);
    return full;
}

std::wstring installTarget(const std::string& appDir) {
    // A relative appDir (LOCALAPPDATA unset) would put a path in the autostart value that means
    // nothing at log-on: resolve it against the working folder now, at start.
    return fullPath(utf16(joinPath({appDir, "vrel-agent.exe"})));
}

std::optional<std::wstring> exePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = pGetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

bool isInstalledPlace(std::wstring_view exe, std::wstring_view target) {
    std::wstring cleaned = utf16(cleanPath(utf8(exe)));
    return pCompareStringOrdinal(cleaned.data(), static_cast<int>(cleaned.size()), target.data(),
                                 static_cast<int>(target.size()), TRUE) == CSTR_EQUAL;
}

std::wstring installFrom(const std::optional<std::wstring>& exe, const std::wstring& target) {
    return installFrom(exe, target, writeChunk);
}

std::wstring installFrom(const std::optional<std::wstring>& exe, const std::wstring& target, const FileWriter& write) {
    if (!exe || exe->empty()) return {};
    AutostartOnExit autostart(target);
    if (isInstalledPlace(*exe, target)) return {};
    FileBytes read = readWholeFile(*exe);
    if (!read.err.empty()) {
        logLine("install: " + read.err);
        return {};
    }
    if (std::string err = replaceWholeFile(target, read.data, write); !err.empty()) {
        logLine("install: " + err);
        return {};
    }
    return target;
}

bool handOver(const std::wstring& target, const std::wstring& workingFolder) {
    // The copy's own gate must not find this instance.
    instanceMutex().reset();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmdLine = L"\"" + target + L"\"";
    // Suspended until it may take the foreground: the copy's first pairing dialog must be able to
    // come to the front, and only a process allowed to set the foreground can pass that on.
    if (!pCreateProcessW(target.c_str(), cmdLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                         workingFolder.empty() ? nullptr : workingFolder.c_str(), &si, &pi)) {
        logLine("start installed copy: " + fileError("start", target, pGetLastError()));
        return true;
    }
    unique_kernel_handle process(pi.hProcess), thread(pi.hThread);
    call(pAllowSetForegroundWindow, pi.dwProcessId);
    if (pResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD code = pGetLastError();
        pTerminateProcess(process.get(), 1);
        logLine("start installed copy: " + fileError("start", target, code));
        return true;
    }
    return false;
}

void writeAutostart(const std::wstring& target) {
    writeUninstallEntry(target);
    HKEY raw = nullptr;
    if (pRegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE, nullptr, &raw, nullptr) != ERROR_SUCCESS) {
        return;
    }
    unique_hkey key(raw);
    std::wstring quoted = L"\"" + target + L"\"";
    pRegSetValueExW(key.get(), std::wstring(autostartValue).c_str(), 0, REG_SZ,
                    reinterpret_cast<const BYTE*>(quoted.c_str()),
                    static_cast<DWORD>((quoted.size() + 1) * sizeof(wchar_t)));
}

}  // namespace vrel::win
