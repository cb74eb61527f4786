#include "win/uninstall_win.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/handle_win.h"
#include "base/random.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "net/syserror_win.h"
#include "protocol/protocol.h"
#include "win/dot_tip_win.h"
#include "win/files_win.h"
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

bool exists(const std::wstring& path) { return pGetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Sets every value of the entry; the first failure's code, or ERROR_SUCCESS.
LONG setEntryValues(HKEY key, const std::wstring& target) {
    auto text = [&](const wchar_t* name, const std::wstring& value) {
        return pRegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    };
    auto number = [&](const wchar_t* name, DWORD value) {
        return pRegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    };
    WIN32_FILE_ATTRIBUTE_DATA file{};
    std::uint64_t bytes = 0;
    if (pGetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &file)) {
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
    const DWORD n = pGetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) return {};
    return std::wstring(tmp, n);
}

// The text of `name` under HKCU\`subkey` when it is a REG_SZ value.
std::optional<std::wstring> userText(std::wstring_view subkey, const wchar_t* name) {
    const std::wstring key(subkey);
    DWORD size = 0;
    if (pRegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (pRegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    text.resize(::wcsnlen(text.c_str(), text.size()));
    return text;
}

bool sameText(std::wstring_view a, std::wstring_view b) {
    return pCompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The autostart value names this install: it is the installed copy's path, quoted.
bool autostartIsOurs(const std::wstring& target) {
    const std::optional<std::wstring> value = userText(autostartKey, std::wstring(autostartValue).c_str());
    return value && sameText(*value, L"\"" + target + L"\"");
}

// The uninstall entry is this install's: its InstallLocation is this folder.
bool uninstallEntryIsOurs(const std::wstring& folder) {
    const std::optional<std::wstring> location = userText(uninstallKey, L"InstallLocation");
    return location && sameText(*location, folder);
}

// The autostart value and the uninstall entry, each only where it names this install.
void removeRegistration(const std::wstring& target) {
    if (autostartIsOurs(target)) {
        pRegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(), std::wstring(autostartValue).c_str());
    }
    if (uninstallEntryIsOurs(folderOf(target))) pRegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str());
}

// Writes the temporary copy of `exe` at `copy` and starts it to delete `target` once this process
// has ended. Empty when it runs; else what failed, and nothing of the copy is left.
std::string startTemporaryCopy(const std::wstring& exe, const std::wstring& copy, const std::wstring& target) {
    const FileBytes bytes = readWholeFile(exe);
    if (!bytes.err.empty()) return bytes.err;
    // Made new, so nothing that lay at the name is written or followed; shared for reading and
    // deleting, as the second handle below and the image loader will ask for.
    NewFile made = createNewFile(copy, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (!made.err.empty()) return made.err;
    if (std::string err = writeAll(made.handle.get(), copy, bytes.data); !err.empty()) {
        deleteOnClose(made.handle.get());
        return err;
    }
    // The copy deletes itself: this second handle, reopened from the first (not by name) and
    // inherited by the copy's process, is the file's last one once this process has ended, and it
    // closes when the copy ends. The image loader opens the file sharing delete, so the start is
    // not refused; it does not share writing, so the writing handle goes first.
    unique_kernel_handle self(pReOpenFile(
        made.handle.get(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_DELETE_ON_CLOSE));
    if (self.get() == INVALID_HANDLE_VALUE) {
        self.release();
        const DWORD code = pGetLastError();
        deleteOnClose(made.handle.get());
        return fileError("reopen", copy, code);
    }
    made.handle.reset();
    if (!pSetHandleInformation(self.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return fileError("inherit", copy, pGetLastError());
    }
    // The copy checks through this handle which program its parent runs before it deletes anything.
    HANDLE parentRaw = nullptr;
    if (!pDuplicateHandle(pGetCurrentProcess(), pGetCurrentProcess(), pGetCurrentProcess(), &parentRaw,
                          SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
        return "uninstall: this process's handle: " + systemText(pGetLastError());
    }
    unique_kernel_handle parent(parentRaw);
    std::wstring cmdLine = utf16(quoteArgument(utf8(copy))) + L" " + utf16(finishUninstallSwitch) + L" " +
                           std::to_wstring(reinterpret_cast<std::uintptr_t>(parentRaw)) + L" " +
                           utf16(quoteArgument(utf8(target)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Its working folder is the temporary one: a process's current folder cannot be removed.
    const std::wstring tempDir = folderOf(copy);
    if (!pCreateProcessW(copy.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, 0, nullptr, tempDir.c_str(), &si, &pi)) {
        return fileError("start", copy, pGetLastError());
    }
    unique_kernel_handle process(pi.hProcess), thread(pi.hThread);
    return {};
}

// Starts the temporary copy that deletes `target` once this process has ended. Empty when it runs;
// else what failed, and nothing of the copy is left.
std::string handOverToTemporaryCopy(const std::wstring& exe, const std::wstring& target) {
    const std::wstring tempDir = temporaryFolder();
    if (tempDir.empty()) return "the temporary folder: " + systemText(pGetLastError());
    return startTemporaryCopy(exe, temporaryCopyPath(tempDir), target);
}

// A deleted executable's image can be held for a moment after its process has been signalled (and
// a scanner may hold any new file): try again for a few seconds.
DWORD deleteSoon(const std::wstring& path) {
    DWORD code = ERROR_SUCCESS;
    for (int i = 0; i < 40; ++i) {
        if (pDeleteFileW(path.c_str())) return ERROR_SUCCESS;
        code = pGetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
        std::this_thread::sleep_for(100ms);
    }
    return code;
}

// The temporary copies that earlier uninstalls left behind, which happens where the system declined
// a copy's delete-on-close: removed here, all but the running one (which cannot be).
void sweepEarlierCopies() {
    const std::wstring tempDir = temporaryFolder();
    if (tempDir.empty()) return;
    WIN32_FIND_DATAW fd;
    HANDLE h = pFindFirstFileW((tempDir + std::wstring(tempCopyPrefix) + L"*.exe").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> found;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) found.emplace_back(fd.cFileName);
    } while (pFindNextFileW(h, &fd));
    pFindClose(h);
    for (const std::wstring& name : found) pDeleteFileW((tempDir + name).c_str());
}

}  // namespace

void writeUninstallEntry(const std::wstring& target) {
    HKEY raw = nullptr;
    LONG r = pRegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), 0, nullptr,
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
            return pMessageBoxW(nullptr, std::wstring(question).c_str(), L"vrel", MB_YESNO | MB_DEFBUTTON2) == IDYES;
        },
        [](std::wstring_view text) { pMessageBoxW(nullptr, std::wstring(text).c_str(), L"vrel", MB_OK); },
    };
}

bool runUninstallRequest(const wchar_t* commandLine, const std::string& appDir) {
    const StartRequest r = startRequestFrom(utf8(commandLine ? commandLine : L""));
    switch (r.kind) {
        case StartRequest::Kind::run: return false;
        case StartRequest::Kind::uninstall: uninstall(appDir, messageBoxes()); return true;
        case StartRequest::Kind::finishUninstall:
            finishUninstall(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(r.waitHandle)), utf16(r.target));
            return true;
    }
    return false;
}

bool stopRunningInstance(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (HWND tray = pFindWindowW(TrayWin::windowClass, nullptr)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        DWORD pid = 0;
        pGetWindowThreadProcessId(tray, &pid);
        unique_kernel_handle process(pOpenProcess(SYNCHRONIZE, FALSE, pid));
        // WM_CLOSE takes the same road as "Quit": the icon goes and the process ends.
        pPostMessageW(tray, WM_CLOSE, 0, 0);
        if (process) {
            pWaitForSingleObject(process.get(), static_cast<DWORD>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 100ms));
        }
    }
    return true;
}

std::vector<std::wstring> installedTraces(const std::string& appDir) {
    std::vector<std::wstring> found;
    const std::wstring target = installTarget(appDir);
    if (autostartIsOurs(target)) {
        found.push_back(L"HKCU\\" + std::wstring(autostartKey) + L" " + std::wstring(autostartValue));
    }
    if (uninstallEntryIsOurs(folderOf(target))) found.push_back(L"HKCU\\" + std::wstring(uninstallKey));
    const std::wstring dir = fullPath(utf16(appDir));
    if (exists(dir)) found.push_back(dir);
    return found;
}

std::wstring temporaryCopyPath(const std::wstring& tempDir) {
    // Unpredictable, so nobody can lay anything at the name beforehand.
    std::uint8_t bytes[16];
    systemRandom(bytes);
    static constexpr wchar_t hex[] = L"0123456789abcdef";
    std::wstring name;
    for (std::uint8_t b : bytes) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    std::wstring dir = tempDir;
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
    return dir + std::wstring(tempCopyPrefix) + name + L".exe";
}

void uninstall(const std::string& appDir, const UninstallDialog& ui) { uninstallAs(exePath(), appDir, ui); }

void uninstallAs(const std::optional<std::wstring>& exe, const std::string& appDir, const UninstallDialog& ui) {
    if (installedTraces(appDir).empty()) {
        ui.tell(nothingToRemoveText);
        return;
    }
    if (!ui.ask(uninstallQuestion)) return;
    // Carries on after a few seconds whatever happened: what the instance holds open stays.
    stopRunningInstance(5s);
    const std::wstring target = installTarget(appDir);
    const std::wstring dir = folderOf(target);
    // The installed copy stays: logged, and the parent told why; the registration stays with it.
    const auto cannotRemove = [&ui](const std::string& err) {
        logLine("uninstall: " + err);
        ui.tell(std::wstring(notRemovedText) + L"\n\n" + utf16(err));
    };
    for (std::string_view name : dataFiles) pDeleteFileW((dir + L"\\" + utf16(name)).c_str());
    // The autostart value and the entry in Settings → Apps go last, once the installed copy is gone
    // or handed over: without them nothing would be left to remove the files with.
    if (exe && exists(target) && isInstalledPlace(fullPath(*exe), target)) {
        if (std::string err = handOverToTemporaryCopy(*exe, target); !err.empty()) return cannotRemove(err);
        removeRegistration(target);
        return;
    }
    const DWORD code = deleteSoon(target);
    pRemoveDirectoryW(dir.c_str());
    if (exists(target)) return cannotRemove(fileError("delete", target, code));
    removeRegistration(target);
}

namespace {

// The full path of the program that `process` runs; empty when the handle is no process's or the
// system cannot say.
std::wstring processImage(HANDLE process) {
    std::wstring image(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(image.size());
        if (pQueryFullProcessImageNameW(process, 0, image.data(), &size)) {
            image.resize(size);
            return image;
        }
        if (pGetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= 32768) return {};
        image.resize(image.size() * 2);
    }
}

}  // namespace

void finishUninstall(HANDLE parent, const std::wstring& target) {
    // Only the installed copy hands over to this one: a handle to any other process, or to no
    // process at all, ends the copy here with nothing deleted.
    const std::wstring image = processImage(parent);
    const std::wstring full = fullPath(target);
    if (image.empty() || !sameText(image, full)) return;
    if (pWaitForSingleObject(parent, 30000) != WAIT_OBJECT_0) return;
    pCloseHandle(parent);
    const std::size_t slash = target.find_last_of(L'\\');
    const std::wstring_view name = std::wstring_view(target).substr(slash + 1);
    if (slash == std::wstring::npos || !sameText(name, installedName)) return;
    deleteSoon(target);
    pRemoveDirectoryW(folderOf(target).c_str());
    sweepEarlierCopies();
}

}  // namespace vrel::win
