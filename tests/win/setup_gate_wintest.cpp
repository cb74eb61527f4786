// The start-up gate: the installed-place comparison, install's outcomes in a scratch folder, the
// hand-over, and whole starts of a stand-in agent (gate_probe.exe) with its own LOCALAPPDATA.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "base/handle_win.h"
#include "win/setup_win.h"
#include "win/uninstall_win.h"
#include "win/win32.h"
#include "plant_links.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using namespace std::chrono_literals;

std::optional<std::wstring> readAutostart() {
    wchar_t buf[1024]{};
    DWORD size = sizeof buf, type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(), std::wstring(autostartValue).c_str(),
                       RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::wstring(buf);
}

void deleteAutostart() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(), std::wstring(autostartValue).c_str());
}

std::string readFile(const std::wstring& path) {
    std::ifstream f(utf8(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeFile(const std::wstring& path, const std::string& data) {
    std::ofstream(utf8(path), std::ios::binary) << data;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A fresh folder under the temporary folder, removed with what it holds (one level) at the end.
class ScratchDir {
public:
    explicit ScratchDir(const wchar_t* name) {
        wchar_t tmp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, tmp);
        path_ = std::wstring(tmp) + name + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ScratchDir() { removeTree(path_); }
    const std::wstring& path() const { return path_; }
    std::wstring operator/(std::wstring_view name) const { return path_ + L"\\" + std::wstring(name); }

private:
    static void removeTree(const std::wstring& dir) {
        WIN32_FIND_DATAW fd;
        HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = fd.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring p = dir + L"\\" + name;
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    removeTree(p);
                } else {
                    ::DeleteFileW(p.c_str());
                }
            } while (::FindNextFileW(h, &fd));
            ::FindClose(h);
        }
        ::RemoveDirectoryW(dir.c_str());
    }
    std::wstring path_;
};

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](std::string_view line) {
            std::lock_guard g(m_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { setLogSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard g(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// The message of a log line, without its date and time.
std::string messageOf(const std::string& line) { return line.size() > 20 ? line.substr(20, line.size() - 21) : line; }

TEST(Setup, InstalledPlaceIgnoresCaseSlashesAndRepeatedSeparators) {
    const std::wstring target = L"C:\\users\\kid\\AppData\\Local\\vrel\\vrel-agent.exe";
    struct Case {
        std::wstring exe;
        bool installed;
    } cases[] = {
        {target, true},
        {L"c:\\USERS\\KID\\appdata\\local\\VREL\\VREL-AGENT.EXE", true},
        {L"C:/users/kid/AppData/Local/vrel/vrel-agent.exe", true},
        {L"C:\\users\\\\kid\\AppData//Local\\vrel\\\\\\vrel-agent.exe", true},
        {L"C:\\users\\kid\\AppData\\Local\\old\\..\\vrel\\.\\vrel-agent.exe", true},
        {L"C:\\users\\kid\\Downloads\\vrel-agent.exe", false},
        {L"C:\\users\\kid\\AppData\\Local\\vrel\\vrel-agent.exe.old", false},
        {L"D:\\users\\kid\\AppData\\Local\\vrel\\vrel-agent.exe", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isInstalledPlace(c.exe, target), c.installed) << utf8(c.exe);
    }
    // Simple case folding beyond ASCII, and nothing more: no expansion of ß to SS.
    EXPECT_TRUE(isInstalledPlace(L"C:\\Users\\J\u00D6RG\\vrel-agent.exe", L"C:\\Users\\j\u00F6rg\\vrel-agent.exe"));
    EXPECT_TRUE(isInstalledPlace(L"C:\\\u0394\\vrel-agent.exe", L"C:\\\u03B4\\vrel-agent.exe"));
    EXPECT_FALSE(isInstalledPlace(L"C:\\Stra\u00DFe\\vrel-agent.exe", L"C:\\STRASSE\\vrel-agent.exe"));
}

TEST(Setup, TargetIsAppDirJoinedWithTheExeName) {
    EXPECT_EQ(installTarget("C:\\x\\vrel"), L"C:\\x\\vrel\\vrel-agent.exe");
    EXPECT_EQ(installTarget("C:/x//vrel/"), L"C:\\x\\vrel\\vrel-agent.exe");
    // A relative folder is resolved against the working folder.
    wchar_t cwd[MAX_PATH]{};
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    std::wstring here = cwd;
    if (here.back() != L'\\') here += L'\\';
    EXPECT_EQ(installTarget("vrel"), here + L"vrel\\vrel-agent.exe");
}

struct InstallTest : ::testing::Test {
    ScratchDir dir{L"vrel-install-"};
    std::wstring source = dir / L"Downloads-vrel-agent.exe";
    std::wstring appDir = dir / L"vrel";
    std::wstring target = appDir + L"\\vrel-agent.exe";
    std::wstring quotedTarget = L"\"" + target + L"\"";
    LogCapture log;

    void SetUp() override {
        deleteAutostart();
        writeFile(source, std::string("MZ new build\0\x01\xff", 16));
        ::CreateDirectoryW(appDir.c_str(), nullptr);
    }
    void TearDown() override { deleteAutostart(); }
};

TEST_F(InstallTest, FromElsewhereCopiesEveryTimeAndRegistersTheCopy) {
    writeFile(target, "an older build");
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(installFrom(source, target), target);
        EXPECT_EQ(readFile(target), readFile(source));
        EXPECT_EQ(readAutostart(), quotedTarget);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InstallTest, FromTheInstalledPlaceOnlyRewritesTheAutostartValue) {
    writeFile(target, "the installed copy");
    std::wstring sameButShouting = target;
    for (wchar_t& c : sameButShouting) c = static_cast<wchar_t>(::towupper(c));
    EXPECT_EQ(installFrom(sameButShouting, target), L"");
    EXPECT_EQ(readFile(target), "the installed copy");
    EXPECT_EQ(readAutostart(), quotedTarget);
}

std::optional<std::wstring> uninstallLocation() {
    wchar_t buf[1024]{};
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), L"InstallLocation", RRF_RT_REG_SZ,
                       nullptr, buf, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buf);
}

// The autostart value and the entry in Settings → Apps are written only when the installed copy is
// there after the copy: a failed first install leaves nothing that points at nothing.
TEST_F(InstallTest, FailedCopyIsLoggedAndRegistersOnlyAnInstalledCopyThatIsThere) {
    enum class Folder { none, atTheTemporaryName, atTheTarget };
    struct Case {
        const char* name;
        std::wstring exe, target;
        bool olderCopy;
        Folder folder;  // someone's folder, with a file in it
        std::string logged;
    } cases[] = {
        {"first install, unreadable executable", dir / L"missing.exe", target, false, Folder::none, "install: read "},
        {"first install, target folder missing", source, dir / L"nowhere\\vrel-agent.exe", false, Folder::none,
         "install: create "},
        {"first install, a folder in the way", source, target, false, Folder::atTheTemporaryName, "install: remove "},
        // A folder where the copy belongs is there, but it is no program to start.
        {"first install, a folder at the target itself", source, target, false, Folder::atTheTarget,
         "install: replace "},
        {"unreadable executable, an older copy installed", dir / L"missing.exe", target, true, Folder::none,
         "install: read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deleteAutostart();
        ::RegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str());
        ::DeleteFileW(target.c_str());
        if (c.olderCopy) writeFile(target, "an older build");
        const std::wstring inTheWay = c.folder == Folder::atTheTarget ? target : target + L".new";
        if (c.folder != Folder::none) {
            ::CreateDirectoryW(inTheWay.c_str(), nullptr);
            writeFile(inTheWay + L"\\someone's.txt", "kept");
        }
        LogCapture caseLog;
        EXPECT_EQ(installFrom(c.exe, c.target), L"");
        auto lines = caseLog.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(messageOf(lines[0]).rfind(c.logged, 0), 0u) << lines[0];
        if (c.olderCopy) {
            EXPECT_EQ(readAutostart(), L"\"" + c.target + L"\"");
            EXPECT_EQ(uninstallLocation(), appDir);
        } else {
            if (c.folder != Folder::atTheTarget) {
                EXPECT_FALSE(exists(c.target));
            }
            EXPECT_EQ(readAutostart(), std::nullopt);
            EXPECT_EQ(uninstallLocation(), std::nullopt) << "Settings → Apps would list a program that is not there";
        }
        if (c.folder != Folder::none) {
            EXPECT_EQ(readFile(inTheWay + L"\\someone's.txt"), "kept");
        }
        ::DeleteFileW((inTheWay + L"\\someone's.txt").c_str());
        ::RemoveDirectoryW(inTheWay.c_str());
    }
    ::RegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str());
}

// Whatever lies at vrel-agent.exe.new goes first, the name itself and never what a link leads to,
// and the copy is then made new; what cannot go stops the install with an error naming it.
TEST_F(InstallTest, WhatLiesAtTheTemporaryNameIsRemovedNotWrittenThrough) {
    const std::wstring temp = target + L".new";
    const std::wstring outside = dir / L"outside.txt";
    enum class Plant {
        readOnlyFile,
        emptyFolder,
        folderWithAFile,
        symbolicLink,
        danglingLink,
        hardLink,
        readOnlyHardLink
    };
    enum class Outcome { installed, refused, eitherNamingThePath };
    struct Case {
        const char* name;
        Plant plant;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a read-only file", Plant::readOnlyFile, Outcome::installed},
        {"an empty folder", Plant::emptyFolder, Outcome::installed},
        {"a folder with a file in it", Plant::folderWithAFile, Outcome::refused},
        // Windows removes the link itself; Wine 8 cannot open a link itself, so the install stops.
        {"a symbolic link to a file", Plant::symbolicLink, Outcome::eitherNamingThePath},
        {"a symbolic link to nothing yet", Plant::danglingLink, Outcome::eitherNamingThePath},
        {"a hard link to a file", Plant::hardLink, Outcome::installed},
        // The read-only flag belongs to the file, not to one of its names: Windows 10 1809 and
        // later remove the name despite the flag; Wine 8 and older Windows would have to clear it
        // for every name, the family's own among them, so the install stops there.
        {"a hard link to a read-only file", Plant::readOnlyHardLink, Outcome::eitherNamingThePath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target, "an older build, whole");
        ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(outside.c_str());
        if (c.plant != Plant::danglingLink) {
            testing::putFile(outside, "not ours",
                             c.plant == Plant::readOnlyHardLink ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
        }
        switch (c.plant) {
            case Plant::readOnlyFile: testing::putFile(temp, "not ours", FILE_ATTRIBUTE_READONLY); break;
            case Plant::emptyFolder: ASSERT_TRUE(::CreateDirectoryW(temp.c_str(), nullptr)); break;
            case Plant::folderWithAFile:
                ASSERT_TRUE(::CreateDirectoryW(temp.c_str(), nullptr));
                testing::putFile(temp + L"\\inside.txt", "not ours");
                break;
            case Plant::symbolicLink:
            case Plant::danglingLink:
                if (!testing::plantSymlink(temp, outside)) {
                    std::fprintf(stderr, "skipped: this account cannot make symbolic links\n");
                    continue;
                }
                break;
            case Plant::hardLink:
            case Plant::readOnlyHardLink: ASSERT_TRUE(::CreateHardLinkW(temp.c_str(), outside.c_str(), nullptr)); break;
        }
        LogCapture caseLog;
        const std::wstring made = installFrom(source, target);
        auto lines = caseLog.lines();
        bool installed = c.outcome == Outcome::installed;
        if (c.outcome == Outcome::eitherNamingThePath) installed = made == target;
        if (installed) {
            EXPECT_EQ(made, target);
            EXPECT_EQ(readFile(target), readFile(source));
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(made, L"");
            EXPECT_EQ(readFile(target), "an older build, whole");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(escapeControls(utf8(temp))), std::string::npos) << lines[0];
        }
        if (c.plant == Plant::danglingLink) {
            EXPECT_FALSE(exists(outside)) << "a file was made where the link leads";
        } else if (c.plant != Plant::readOnlyFile && c.plant != Plant::emptyFolder) {
            EXPECT_EQ(testing::fileText(outside), "not ours");
        }
        if (c.plant == Plant::folderWithAFile) {
            EXPECT_EQ(testing::fileText(temp + L"\\inside.txt"), "not ours");
        }
        if (c.plant == Plant::readOnlyHardLink) {
            EXPECT_TRUE(::GetFileAttributesW(outside.c_str()) & FILE_ATTRIBUTE_READONLY)
                << "the family's file lost its read-only flag";
        }
        ::DeleteFileW((temp + L"\\inside.txt").c_str());
        ::RemoveDirectoryW(temp.c_str());
        if (c.plant == Plant::symbolicLink || c.plant == Plant::danglingLink) {
            testing::removeLink(temp);
        } else {
            ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(temp.c_str());
        }
    }
    ::DeleteFileW(outside.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str());
}

// Every open of CreateFileW, as the call table saw it, passed on to the system.
struct RecordedOpen {
    std::wstring path;
    DWORD disposition, flags;
};
std::vector<RecordedOpen> recordedOpens;
decltype(pCreateFileW)::Fn systemCreateFile = nullptr;

HANDLE WINAPI recordingCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                  DWORD flags, HANDLE templ) {
    recordedOpens.push_back({path, disposition, flags});
    return systemCreateFile(path, access, share, sa, disposition, flags, templ);
}

// Under Wine CREATE_NEW refuses a symbolic link at vrel-agent.exe.new by itself, so what keeps
// Windows from opening what a link leads to is seen in the flags: each open of that name asks for
// the name itself, and the copy is made by CREATE_NEW alone.
TEST_F(InstallTest, EveryOpenOfTheTemporaryNameAsksForTheNameItself) {
    const std::wstring temp = target + L".new";
    writeFile(temp, "left by an earlier start");
    systemCreateFile = pCreateFileW.address();
    recordedOpens.clear();
    {
        test::Stub opens(pCreateFileW, recordingCreateFile);
        ASSERT_EQ(installFrom(source, target), target);
    }
    int opened = 0, created = 0;
    for (const RecordedOpen& o : recordedOpens) {
        if (::CompareStringOrdinal(o.path.c_str(), -1, temp.c_str(), -1, TRUE) != CSTR_EQUAL) continue;
        SCOPED_TRACE(o.disposition);
        ++opened;
        EXPECT_TRUE(o.flags & FILE_FLAG_OPEN_REPARSE_POINT) << "an open that would follow a link";
        EXPECT_TRUE(o.disposition == CREATE_NEW || o.disposition == OPEN_EXISTING) << "an open that could write through";
        created += o.disposition == CREATE_NEW;
    }
    EXPECT_GE(opened, 2);  // the removal of what was there, and the copy
    EXPECT_EQ(created, 1);
    EXPECT_EQ(readFile(target), readFile(source));
}

// A copy that fails part-way (a full disk) must not leave a truncated program where the autostart
// value points: the new copy replaces the older one only once it is whole.
TEST_F(InstallTest, CopyFailingPartWayLeavesTheOlderCopyWhole) {
    struct Case {
        const char* name;
        int failAt;  // the write call that fails (half of its bytes written first); -1: none fails
        DWORD error;
        std::string logged;
    } cases[] = {
        {"disk full half-way through", 0, ERROR_DISK_FULL, "install: write "},
        {"write refused", 0, ERROR_ACCESS_DENIED, "install: write "},
        {"nothing fails", -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target, "an older build, whole");
        deleteAutostart();
        LogCapture caseLog;
        int calls = 0;
        FileWriter write = [&](void* file, const std::uint8_t* data, unsigned long size, unsigned long& written) {
            if (calls++ != c.failAt) {
                DWORD put = 0;
                BOOL ok = ::WriteFile(file, data, size, &put, nullptr);
                written = put;
                return ok != FALSE;
            }
            DWORD put = 0;
            ::WriteFile(file, data, size / 2, &put, nullptr);
            ::SetLastError(c.error);
            return false;
        };
        std::wstring made = installFrom(source, target, write);
        EXPECT_EQ(readAutostart(), quotedTarget);
        auto lines = caseLog.lines();
        if (c.failAt < 0) {
            EXPECT_EQ(made, target);
            EXPECT_EQ(readFile(target), readFile(source));
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(made, L"");
            EXPECT_EQ(readFile(target), "an older build, whole");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(messageOf(lines[0]).rfind(c.logged, 0), 0u) << lines[0];
        }
        // Nothing but the copy is left in the folder.
        WIN32_FIND_DATAW fd;
        HANDLE h = ::FindFirstFileW((appDir + L"\\*").c_str(), &fd);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<std::wstring> names;
        do {
            if (std::wstring(fd.cFileName) != L"." && std::wstring(fd.cFileName) != L"..")
                names.push_back(fd.cFileName);
        } while (::FindNextFileW(h, &fd));
        ::FindClose(h);
        EXPECT_EQ(names, std::vector<std::wstring>{L"vrel-agent.exe"});
    }
}

// With LOCALAPPDATA unset the folder is the relative "vrel": the target is resolved against the
// working folder at start, so the autostart value means something at log-on.
TEST_F(InstallTest, RelativeAppDirInstallsToAnAbsoluteTargetAndRegistersIt) {
    wchar_t before[MAX_PATH]{};
    ::GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
    const std::wstring absolute = appDir + L"\\vrel-agent.exe";
    const std::wstring resolved = installTarget("vrel");
    EXPECT_EQ(resolved, absolute);
    EXPECT_EQ(installFrom(source, resolved), absolute);
    ::SetCurrentDirectoryW(before);
    EXPECT_EQ(readAutostart(), L"\"" + absolute + L"\"");
    EXPECT_EQ(readFile(absolute), readFile(source));
}

TEST(Setup, InstalledCopyRunsInAppDirUnlessAppDirIsRelative) {
    struct Case {
        std::string appDir;
        std::wstring target, folder;
    } cases[] = {
        {"C:\\users\\kid\\AppData\\Local\\vrel", L"C:\\users\\kid\\AppData\\Local\\vrel\\vrel-agent.exe",
         L"C:\\users\\kid\\AppData\\Local\\vrel"},
        {"\\\\host\\share\\vrel", L"\\\\host\\share\\vrel\\vrel-agent.exe", L"\\\\host\\share\\vrel"},
        {"C:\\", L"C:\\vrel-agent.exe", L"C:\\"},
        {"vrel", L"D:\\stick\\vrel\\vrel-agent.exe", L""},
        {"C:vrel", L"C:\\stick\\vrel\\vrel-agent.exe", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(copyWorkingFolder(c.appDir, c.target), c.folder) << c.appDir;
}

TEST_F(InstallTest, UnknownExecutablePathTouchesNothing) {
    EXPECT_EQ(installFrom(std::nullopt, target), L"");
    EXPECT_EQ(readAutostart(), std::nullopt);
    EXPECT_FALSE(exists(target));
}

TEST_F(InstallTest, FailedHandOverIsLoggedAndGivesUpTheMutex) {
    ASSERT_TRUE(claimInstance());
    unique_kernel_handle seen(::OpenMutexW(SYNCHRONIZE, FALSE, std::wstring(instanceMutexName).c_str()));
    ASSERT_TRUE(seen) << "the gate did not create the instance mutex";
    seen.reset();

    writeFile(target, "not a program");
    EXPECT_TRUE(handOver(target)) << "a failed start lets this process carry on";
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]).rfind("start installed copy: ", 0), 0u) << lines[0];
    EXPECT_FALSE(::OpenMutexW(SYNCHRONIZE, FALSE, std::wstring(instanceMutexName).c_str())) << "the mutex is still held";
}

// ---- Whole starts of the stand-in agent ---------------------------------------------------------

constexpr DWORD exitRefused = 3, exitHandedOver = 2, exitRan = 0;

std::wstring probePath() {
    std::wstring self = exePath().value_or(L"");
    return self.substr(0, self.find_last_of(L'\\') + 1) + L"gate_probe.exe";
}

// Starts `exe` with LOCALAPPDATA set to `localAppData` (empty: unset for the program) and the rest
// of this environment, in `folder` (empty: this process's working folder).
unique_kernel_handle start(const std::wstring& exe, const std::wstring& localAppData, const std::wstring& folder = {}) {
    std::wstring block = L"LOCALAPPDATA=" + localAppData + L'\0';
    wchar_t* env = ::GetEnvironmentStringsW();
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
        if (::_wcsnicmp(p, L"LOCALAPPDATA=", 13) != 0) block += std::wstring(p) + L'\0';
    }
    ::FreeEnvironmentStringsW(env);
    block += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + exe + L"\"";
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                          folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
        return {};
    }
    ::CloseHandle(pi.hThread);
    return unique_kernel_handle(pi.hProcess);
}

std::optional<DWORD> exitCode(const unique_kernel_handle& p, DWORD millis = 20000) {
    if (::WaitForSingleObject(p.get(), millis) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(p.get(), &code);
    return code;
}

template <class F>
bool waitFor(F&& f, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool instanceRuns() {
    unique_kernel_handle m(::OpenMutexW(SYNCHRONIZE, FALSE, std::wstring(instanceMutexName).c_str()));
    return static_cast<bool>(m);
}

std::wstring windowText(HWND h) {
    wchar_t buf[512]{};
    ::GetWindowTextW(h, buf, 512);
    return buf;
}

struct GateStarts : ::testing::Test {
    ScratchDir local{L"vrel-local-"};
    std::wstring appDir = local / L"vrel";
    std::wstring target = appDir + L"\\vrel-agent.exe";
    unique_kernel_handle quit{::CreateEventW(nullptr, TRUE, FALSE, L"vrel-gate-probe-quit")};

    void SetUp() override {
        deleteAutostart();
        ASSERT_FALSE(instanceRuns()) << "an instance is already running in this session";
        ::ResetEvent(quit.get());
    }
    void TearDown() override {
        // Ends any stand-in still running, so the scratch folder can go.
        ::SetEvent(quit.get());
        waitFor([] { return !instanceRuns(); });
        deleteAutostart();
    }
};

TEST_F(GateStarts, FirstStartInstallsHandsOverAndASecondStartIsRefused) {
    // A first start from the build folder installs and hands over to the copy.
    auto first = start(probePath(), local.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(exitCode(first), exitHandedOver);
    EXPECT_EQ(readFile(target), readFile(probePath()));
    EXPECT_EQ(readAutostart(), L"\"" + target + L"\"");
    ASSERT_TRUE(waitFor([&] { return readFile(appDir + L"\\agent.log").find("running") != std::string::npos; }))
        << "the installed copy did not come up";
    EXPECT_TRUE(instanceRuns());
    const std::string logBefore = readFile(appDir + L"\\agent.log");

    // A second start shows the message box and changes nothing, not even the running one's log.
    deleteAutostart();
    auto second = start(probePath(), local.path());
    ASSERT_TRUE(second);
    HWND box = nullptr;
    ASSERT_TRUE(waitFor([&] {
        box = ::FindWindowW(L"#32770", L"vrel");
        return box && ::IsWindowVisible(box);
    })) << "no message box";
    HWND text = ::GetDlgItem(box, 0xFFFF);
    EXPECT_EQ(windowText(text), alreadyRunningText);
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(box, IDOK)));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(box, IDCANCEL)));
    EXPECT_FALSE(exitCode(second, 0)) << "the second start ended before the box was closed";
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(exitCode(second), exitRefused);
    EXPECT_EQ(readFile(target), readFile(probePath()));
    EXPECT_EQ(readAutostart(), std::nullopt) << "the refused start wrote the autostart value";
    EXPECT_EQ(readFile(appDir + L"\\agent.log"), logBefore);

    // The installed copy ends; a start from the installed place runs on and rewrites the value.
    ::SetEvent(quit.get());
    ASSERT_TRUE(waitFor([] { return !instanceRuns(); }));
    ::ResetEvent(quit.get());
    auto installed = start(target, local.path());
    ASSERT_TRUE(installed);
    ASSERT_TRUE(waitFor([&] { return readAutostart().has_value(); })) << "no autostart value";
    EXPECT_EQ(readAutostart(), L"\"" + target + L"\"");
    EXPECT_FALSE(exitCode(installed, 500)) << "the installed copy did not run on";
    ::SetEvent(quit.get());
    EXPECT_EQ(exitCode(installed), exitRan);
}

// The first start hands over from wherever it lies: the copy runs in appDir, so the first start's
// folder (a USB stick, a mounted image) is not held open.
TEST_F(GateStarts, InstalledCopyRunsInAppDir) {
    auto first = start(probePath(), local.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(exitCode(first), exitHandedOver);
    ASSERT_TRUE(waitFor([&] { return readFile(appDir + L"\\agent.log").find("running") != std::string::npos; }))
        << "the installed copy did not come up";
    EXPECT_NE(readFile(appDir + L"\\agent.log").find("running in " + escapeControls(utf8(appDir))), std::string::npos)
        << readFile(appDir + L"\\agent.log");
}

// LOCALAPPDATA unset: the copy lands in the absolute folder behind "vrel", the autostart value
// names it absolutely, and the copy keeps the working folder that "vrel" is resolved against.
TEST_F(GateStarts, RelativeFolderStartRegistersAnAbsolutePath) {
    auto first = start(probePath(), L"", local.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(exitCode(first), exitHandedOver);
    EXPECT_EQ(readAutostart(), L"\"" + target + L"\"");
    EXPECT_EQ(readFile(target), readFile(probePath()));
    ASSERT_TRUE(waitFor([&] { return readFile(appDir + L"\\agent.log").find("running") != std::string::npos; }))
        << "the installed copy did not come up";
    EXPECT_NE(readFile(appDir + L"\\agent.log").find("running in " + escapeControls(utf8(local.path()))),
              std::string::npos)
        << readFile(appDir + L"\\agent.log");
}

// The hand-over passes the right to take the foreground to the copy before the copy runs, so its
// first pairing dialog can come to the front. Wine does not enforce foreground rights, so the call
// is watched through a stand-in. The stand-in gives a copy that was started running the time it
// needs to claim its instance (a held copy never does), so the order is seen, not raced.
DWORD allowedProcess = 0;
bool copyRanBeforeAllow = false;
BOOL WINAPI allowStandIn(DWORD pid) {
    allowedProcess = pid;
    copyRanBeforeAllow = waitFor(instanceRuns, 5s);
    return TRUE;
}

TEST_F(GateStarts, HandOverLetsTheCopyTakeTheForegroundBeforeItRuns) {
    ::CreateDirectoryW(appDir.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(probePath().c_str(), target.c_str(), FALSE));
    // The copy reads its folder from LOCALAPPDATA, which it inherits.
    wchar_t saved[MAX_PATH]{};
    const DWORD had = ::GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", local.path().c_str());
    auto previous = pAllowSetForegroundWindow.replace(allowStandIn);
    allowedProcess = 0;
    const bool failed = handOver(target, appDir);
    pAllowSetForegroundWindow.replace(previous);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", had ? saved : nullptr);
    ASSERT_FALSE(failed);
    ASSERT_NE(allowedProcess, 0u) << "the foreground right was not passed on";
    EXPECT_FALSE(copyRanBeforeAllow);
    ASSERT_TRUE(waitFor([&] { return readFile(appDir + L"\\agent.log").find("running") != std::string::npos; }))
        << "the installed copy did not come up";
    unique_kernel_handle copy(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, allowedProcess));
    ASSERT_TRUE(copy) << "no process " << allowedProcess;
    wchar_t image[MAX_PATH]{};
    DWORD size = MAX_PATH;
    ASSERT_TRUE(::QueryFullProcessImageNameW(copy.get(), 0, image, &size));
    EXPECT_EQ(::CompareStringOrdinal(image, -1, target.c_str(), -1, TRUE), CSTR_EQUAL) << utf8(image);
}

}  // namespace
}  // namespace vrel::win
