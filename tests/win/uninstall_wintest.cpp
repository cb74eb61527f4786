// The uninstall entry and the uninstall itself in a scratch folder, with scripted answers in place of
// the message boxes. The whole journey, with the running agent and its temporary copy, is one of the
// agent journeys.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "base/handle_win.h"
#include "win/setup_win.h"
#include "win/uninstall_win.h"
#include "win/files_win.h"
#include "win/win32.h"
#include "plant_links.h"

namespace vrel::win {
namespace {

std::wstring tempFolder(const wchar_t* name) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    return std::wstring(tmp) + name + std::to_wstring(::GetCurrentProcessId());
}

void writeFile(const std::wstring& path, std::size_t size) {
    unique_kernel_handle f(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(f.get(), INVALID_HANDLE_VALUE) << utf8(path);
    std::string data(size, 'x');
    DWORD put = 0;
    ::WriteFile(f.get(), data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::wstring> textValue(const wchar_t* name) {
    wchar_t buf[2048]{};
    DWORD size = sizeof buf, type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), name, RRF_RT_ANY, &type, buf, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::wstring(buf);
}

std::optional<DWORD> numberValue(const wchar_t* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), name, RRF_RT_ANY, &type, &value, &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD) {
        return std::nullopt;
    }
    return value;
}

void forgetInstall() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(), std::wstring(autostartValue).c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str());
}

// A LOCALAPPDATA of its own (with a blank in its name) holding an installed agent's folder.
struct UninstallTest : ::testing::Test {
    std::wstring localAppData = tempFolder(L"vrel uninstall ");
    std::wstring appDir = localAppData + L"\\vrel";
    std::wstring target = appDir + L"\\vrel-agent.exe";
    std::vector<std::wstring> asked, told;
    bool answer = false;
    UninstallDialog ui{[this](std::wstring_view q) {
                           asked.emplace_back(q);
                           return answer;
                       },
                       [this](std::wstring_view t) { told.emplace_back(t); }};

    void SetUp() override {
        forgetInstall();
        ::CreateDirectoryW(localAppData.c_str(), nullptr);
    }
    void TearDown() override {
        forgetInstall();
        for (const wchar_t* name :
             {L"vrel-agent.exe", L"token", L"agent.log", L"agent.log.1", L"dot-tip-shown", L"notes.txt"}) {
            ::DeleteFileW((appDir + L"\\" + name).c_str());
        }
        ::RemoveDirectoryW(appDir.c_str());
        ::RemoveDirectoryW(localAppData.c_str());
    }
    void install() {
        ::CreateDirectoryW(appDir.c_str(), nullptr);
        writeFile(target, 5000);
        for (const wchar_t* name : {L"token", L"agent.log", L"agent.log.1", L"dot-tip-shown"}) {
            writeFile(appDir + L"\\" + name, 10);
        }
        writeAutostart(target);
    }
};

TEST_F(UninstallTest, InstallRegistersTheProgramWithEveryValue) {
    install();
    struct Text {
        const wchar_t* name;
        std::wstring want;
    };
    const Text texts[] = {
        {L"DisplayName", L"vrel"},    {L"DisplayVersion", utf16(agentVersion)},
        {L"Publisher", L"vrel"},      {L"DisplayIcon", target + L",0"},
        {L"InstallLocation", appDir}, {L"UninstallString", L"\"" + target + L"\" /uninstall"},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(textValue(t.name), t.want) << utf8(t.name);
    }
    struct Number {
        const wchar_t* name;
        DWORD want;
    };
    const Number numbers[] = {{L"EstimatedSize", 5}, {L"NoModify", 1}, {L"NoRepair", 1}};
    for (const Number& n : numbers) {
        EXPECT_EQ(numberValue(n.name), n.want) << utf8(n.name);
    }
}

TEST_F(UninstallTest, NothingInstalledIsSaidAndNothingIsAsked) {
    uninstall(utf8(appDir), ui);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(told, std::vector<std::wstring>{std::wstring(nothingToRemoveText)});
    EXPECT_FALSE(exists(appDir)) << "asking created the folder";
}

TEST_F(UninstallTest, NoLeavesEverything) {
    install();
    const std::vector<std::wstring> before = installedTraces(utf8(appDir));
    ASSERT_EQ(before.size(), 3u);
    answer = false;
    uninstall(utf8(appDir), ui);
    EXPECT_EQ(asked, std::vector<std::wstring>{std::wstring(uninstallQuestion)});
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(installedTraces(utf8(appDir)), before);
    for (const wchar_t* name : {L"vrel-agent.exe", L"token", L"agent.log", L"agent.log.1", L"dot-tip-shown"}) {
        EXPECT_TRUE(exists(appDir + L"\\" + name)) << utf8(name);
    }
}

TEST_F(UninstallTest, YesRemovesWhatIsOursAndNothingElse) {
    struct Case {
        const char* name;
        bool strangerInFolder;
    };
    for (const Case c : {Case{"only our files", false}, Case{"a file of someone else's", true}}) {
        SCOPED_TRACE(c.name);
        install();
        if (c.strangerInFolder) writeFile(appDir + L"\\notes.txt", 3);
        answer = true;
        uninstall(utf8(appDir), ui);
        std::vector<std::wstring> left = installedTraces(utf8(appDir));
        for (const wchar_t* name : {L"vrel-agent.exe", L"token", L"agent.log", L"agent.log.1", L"dot-tip-shown"}) {
            EXPECT_FALSE(exists(appDir + L"\\" + name)) << utf8(name);
        }
        if (c.strangerInFolder) {
            EXPECT_TRUE(exists(appDir + L"\\notes.txt"));
            EXPECT_EQ(left, std::vector<std::wstring>{appDir});
            ::DeleteFileW((appDir + L"\\notes.txt").c_str());
            ::RemoveDirectoryW(appDir.c_str());
        } else {
            EXPECT_TRUE(left.empty()) << utf8(left.front());
        }
    }
}

// The read-only flag belongs to a file, not to one of its names: a family's read-only file with a
// second name in the agent's folder keeps its flag. The uninstall deletes its files by name and
// never clears a flag, so that name stays where the system refuses to delete a read-only file.
TEST_F(UninstallTest, AReadOnlyFileHardLinkedIntoTheFolderKeepsItsFlag) {
    install();
    const std::wstring family = localAppData + L"\\homework.txt";
    testing::putFile(family, "the family's", FILE_ATTRIBUTE_READONLY);
    const std::wstring link = appDir + L"\\agent.log.1";
    ASSERT_TRUE(::DeleteFileW(link.c_str()));
    ASSERT_TRUE(::CreateHardLinkW(link.c_str(), family.c_str(), nullptr));
    answer = true;
    uninstall(utf8(appDir), ui);
    EXPECT_TRUE(::GetFileAttributesW(family.c_str()) & FILE_ATTRIBUTE_READONLY) << "the family's file lost its flag";
    EXPECT_EQ(testing::fileText(family), "the family's");
    ::SetFileAttributesW(family.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(link.c_str());
    ::DeleteFileW(family.c_str());
}

// A process that ran `exe` (a copy of this test program, which runs no test) and has ended.
unique_kernel_handle endedProcessOf(const std::wstring& exe) {
    const std::wstring self = exePath().value_or(L"");
    if (!::CopyFileW(self.c_str(), exe.c_str(), FALSE)) return {};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + exe + L"\" --gtest_filter=-*";
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi)) {
        return {};
    }
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, 60000);
    return unique_kernel_handle(pi.hProcess);
}

std::wstring temporaryFolderOfTests() {
    wchar_t tmp[MAX_PATH + 1]{};
    ::GetTempPathW(MAX_PATH + 1, tmp);
    return tmp;
}

TEST_F(UninstallTest, TheTemporaryCopyDeletesOnlyTheInstalledExeAfterItsParent) {
    ::CreateDirectoryW(appDir.c_str(), nullptr);
    const std::wstring other = appDir + L"\\notes.txt";
    const std::wstring elsewhere = localAppData + L"\\vrel-agent.exe";
    // Swept only when the copy goes ahead: it shows whether anything at all was deleted.
    const std::wstring earlier = temporaryFolderOfTests() + L"vrel-uninstall-4000000002.exe";
    enum class Parent { installedCopy, copyElsewhere, event, noHandle };
    struct Case {
        const char* name;
        std::wstring target;
        Parent parent;
        bool deleted;
    };
    const Case cases[] = {
        {"the installed copy's process", target, Parent::installedCopy, true},
        {"any other file", other, Parent::installedCopy, false},
        {"a process that ran a vrel-agent.exe elsewhere", target, Parent::copyElsewhere, false},
        {"an event, not a process", target, Parent::event, false},
        {"a handle that is nothing", target, Parent::noHandle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(earlier, 10);
        unique_kernel_handle parent;
        switch (c.parent) {
            case Parent::installedCopy: parent = endedProcessOf(target); break;
            case Parent::copyElsewhere: parent = endedProcessOf(elsewhere); break;
            case Parent::event: parent.reset(::CreateEventW(nullptr, TRUE, TRUE, nullptr)); break;
            case Parent::noHandle: parent.reset(reinterpret_cast<HANDLE>(std::uintptr_t{0x7ff0})); break;
        }
        ASSERT_TRUE(parent);
        if (!exists(c.target)) writeFile(c.target, 10);
        ASSERT_TRUE(exists(c.target));
        // The copy closes the handle it was given once it goes ahead.
        finishUninstall(c.deleted ? parent.release() : parent.get(), c.target);
        if (c.parent == Parent::noHandle) parent.release();
        EXPECT_EQ(!exists(c.target), c.deleted);
        EXPECT_EQ(!exists(appDir), c.deleted) << "the folder goes when it is empty";
        EXPECT_EQ(!exists(earlier), c.deleted) << "earlier copies are swept only by a copy that goes ahead";
        ::CreateDirectoryW(appDir.c_str(), nullptr);
        ::DeleteFileW(c.target.c_str());
        ::DeleteFileW(target.c_str());
    }
    ::DeleteFileW(earlier.c_str());
    ::DeleteFileW(elsewhere.c_str());
}

TEST_F(UninstallTest, TheTemporaryCopySweepsAwayCopiesThatEarlierUninstallsLeft) {
    const std::wstring tmp = temporaryFolderOfTests();
    const std::wstring earlier = tmp + L"vrel-uninstall-4000000001.exe";
    const std::wstring unrelated = tmp + L"vrel-uninstall-notes.txt";
    writeFile(earlier, 10);
    writeFile(unrelated, 10);
    ::CreateDirectoryW(appDir.c_str(), nullptr);
    unique_kernel_handle parent = endedProcessOf(target);
    ASSERT_TRUE(parent);
    finishUninstall(parent.release(), target);
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(earlier));
    EXPECT_TRUE(exists(unrelated)) << "only the copies' own names are swept";
    ::DeleteFileW(unrelated.c_str());
}

TEST(TemporaryCopy, NamesAreUnpredictableAndInTheTemporaryFolder) {
    const std::wstring a = temporaryCopyPath(L"C:\\t\\"), b = temporaryCopyPath(L"C:\\t");
    EXPECT_NE(a, b);
    for (const std::wstring& name : {a, b}) {
        EXPECT_EQ(name.rfind(L"C:\\t\\vrel-uninstall-", 0), 0u) << utf8(name);
        EXPECT_EQ(name.size(), std::wstring(L"C:\\t\\vrel-uninstall-").size() + 32 + 4) << utf8(name);
        EXPECT_EQ(name.substr(name.size() - 4), L".exe");
    }
}

// Whatever lies at the temporary copy's name is neither opened nor followed: the copy is made new
// or not at all, and the error names the path.
TEST(TemporaryCopy, IsCreatedNewAndNeverThroughWhatIsAlreadyThere) {
    const std::wstring dir = tempFolder(L"vrel planted ");
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring outside = dir + L"\\outside.txt";
    enum class Plant { nothing, readOnlyFile, folder, symbolicLink, danglingLink, hardLink };
    struct Case {
        const char* name;
        Plant plant;
        bool created;
    };
    const Case cases[] = {
        {"nothing there", Plant::nothing, true},
        {"a read-only file", Plant::readOnlyFile, false},
        {"a folder", Plant::folder, false},
        {"a symbolic link to a file", Plant::symbolicLink, false},
        {"a symbolic link to nothing yet", Plant::danglingLink, false},
        {"a hard link to a file", Plant::hardLink, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = temporaryCopyPath(dir);
        ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(outside.c_str());
        if (c.plant != Plant::danglingLink) testing::putFile(outside, "not ours");
        switch (c.plant) {
            case Plant::nothing: break;
            case Plant::readOnlyFile: testing::putFile(path, "not ours", FILE_ATTRIBUTE_READONLY); break;
            case Plant::folder:
                ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
                testing::putFile(path + L"\\inside.txt", "not ours");
                break;
            case Plant::symbolicLink:
            case Plant::danglingLink:
                if (!testing::plantSymlink(path, outside)) {
                    std::fprintf(stderr, "skipped: this account cannot make symbolic links\n");
                    continue;
                }
                break;
            case Plant::hardLink: ASSERT_TRUE(::CreateHardLinkW(path.c_str(), outside.c_str(), nullptr)); break;
        }
        NewFile made = createNewFile(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
        EXPECT_EQ(made.err.empty(), c.created) << made.err;
        if (!c.created) {
            EXPECT_NE(made.err.find(utf8(path)), std::string::npos) << made.err;
        }
        if (made.handle) {
            DWORD put = 0;
            EXPECT_TRUE(::WriteFile(made.handle.get(), "ours", 4, &put, nullptr));
            made.handle.reset();
            EXPECT_EQ(testing::fileText(path), "ours");
        }
        if (c.plant == Plant::danglingLink) {
            EXPECT_FALSE(exists(outside)) << "a file was made where the link leads";
        } else {
            EXPECT_EQ(testing::fileText(outside), "not ours");
        }
        if (c.plant == Plant::folder) {
            EXPECT_EQ(testing::fileText(path + L"\\inside.txt"), "not ours");
        }
        if (c.plant == Plant::readOnlyFile) {
            EXPECT_EQ(testing::fileText(path), "not ours");
        }
        ::DeleteFileW((path + L"\\inside.txt").c_str());
        ::RemoveDirectoryW(path.c_str());
        if (c.plant == Plant::symbolicLink || c.plant == Plant::danglingLink) testing::removeLink(path);
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
    }
    ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(outside.c_str());
    ::RemoveDirectoryW(dir.c_str());
}

std::wstring shout(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(::towupper(c));
    return s;
}

void setRunValue(const std::wstring& value) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(), std::wstring(autostartValue).c_str(),
                      REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

std::optional<std::wstring> runValue() {
    wchar_t buf[2048]{};
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(), std::wstring(autostartValue).c_str(),
                       RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buf);
}

// Another install under the same names (another folder of the same user's) keeps its values: only
// what names this install is removed.
TEST_F(UninstallTest, OnlyTheRegistrationThatNamesThisInstallIsRemoved) {
    const std::wstring ours = L"\"" + target + L"\"";
    const std::wstring theirs = L"\"C:\\elsewhere\\vrel\\vrel-agent.exe\"";
    const std::wstring theirFolder = L"C:\\elsewhere\\vrel";
    struct Case {
        const char* name;
        std::optional<std::wstring> run, location;
        std::optional<std::wstring> runAfter, locationAfter;
    };
    const Case cases[] = {
        {"both ours", ours, appDir, std::nullopt, std::nullopt},
        {"both ours, in other letter case", L"\"" + shout(target) + L"\"", shout(appDir), std::nullopt, std::nullopt},
        {"both someone else's", theirs, theirFolder, theirs, theirFolder},
        {"the value ours, the entry someone else's", ours, theirFolder, std::nullopt, theirFolder},
        {"the value someone else's, the entry ours", theirs, appDir, theirs, std::nullopt},
        {"neither there", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install();
        forgetInstall();
        if (c.run) setRunValue(*c.run);
        if (c.location) {
            writeUninstallEntry(target);
            ::RegSetKeyValueW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), L"InstallLocation", REG_SZ,
                              c.location->c_str(), static_cast<DWORD>((c.location->size() + 1) * sizeof(wchar_t)));
        }
        answer = true;
        uninstall(utf8(appDir), ui);
        EXPECT_FALSE(exists(target));
        EXPECT_EQ(runValue(), c.runAfter);
        EXPECT_EQ(textValue(L"InstallLocation"), c.locationAfter);
        forgetInstall();
    }
}

TEST_F(UninstallTest, SomeoneElsesRegistrationAloneIsNothingToRemove) {
    setRunValue(L"\"C:\\elsewhere\\vrel\\vrel-agent.exe\"");
    uninstall(utf8(appDir), ui);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(told, std::vector<std::wstring>{std::wstring(nothingToRemoveText)});
    EXPECT_EQ(runValue(), L"\"C:\\elsewhere\\vrel\\vrel-agent.exe\"");
}

// The autostart value and the entry in Settings → Apps go last: while the installed copy is still
// there they stay, so that the removal can be tried again, and the parent is told why.
TEST_F(UninstallTest, WhatCannotBeRemovedIsSaidAndTheRegistrationStays) {
    const std::wstring missingTemp = localAppData + L"\\no such folder\\";
    struct Case {
        const char* name;
        bool runAsInstalledCopy;  // the hand-over to a temporary copy is tried
        std::wstring said;        // a path the message names
    };
    const Case cases[] = {
        {"the installed copy is held open", false, target},
        {"the temporary copy cannot be made", true, missingTemp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install();
        told.clear();
        wchar_t savedTmp[MAX_PATH]{};
        const DWORD hadTmp = ::GetEnvironmentVariableW(L"TMP", savedTmp, MAX_PATH);
        unique_kernel_handle held;
        if (c.runAsInstalledCopy) {
            ::SetEnvironmentVariableW(L"TMP", missingTemp.c_str());
        } else {
            held.reset(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
        }
        answer = true;
        uninstallAs(c.runAsInstalledCopy ? std::optional<std::wstring>(target) : std::nullopt, utf8(appDir), ui);
        ::SetEnvironmentVariableW(L"TMP", hadTmp ? savedTmp : nullptr);
        held.reset();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].rfind(notRemovedText, 0), 0u) << utf8(told[0]);
        EXPECT_NE(told[0].find(c.said), std::wstring::npos) << utf8(told[0]);
        EXPECT_TRUE(exists(target));
        EXPECT_EQ(runValue(), L"\"" + target + L"\"");
        EXPECT_EQ(textValue(L"InstallLocation"), appDir);
    }
}

}  // namespace
}  // namespace vrel::win
