// The uninstall entry and the uninstall itself in a scratch folder, with scripted answers in place of
// the message boxes. The whole journey, with the running agent and its temporary copy, is one of the
// agent journeys.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "base/handle_win.h"
#include "win/setup_win.h"
#include "win/uninstall_win.h"
#include "win/win32.h"

namespace vrel::win {
namespace {

std::wstring tempFolder(const wchar_t* name) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    return std::wstring(tmp) + name + std::to_wstring(::GetCurrentProcessId());
}

void writeFile(const std::wstring& path, std::size_t size) {
    unique_kernel_handle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(f.get(), INVALID_HANDLE_VALUE) << utf8(path);
    std::string data(size, 'x');
    DWORD put = 0;
    ::WriteFile(f.get(), data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
}

bool exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::wstring> textValue(const wchar_t* name) {
    wchar_t buf[2048]{};
    DWORD size = sizeof buf, type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), name, RRF_RT_ANY, &type,
                       buf, &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::wstring(buf);
}

std::optional<DWORD> numberValue(const wchar_t* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, std::wstring(uninstallKey).c_str(), name, RRF_RT_ANY, &type,
                       &value, &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return std::nullopt;
    }
    return value;
}

void forgetInstall() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(autostartKey).c_str(),
                         std::wstring(autostartValue).c_str());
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
        for (const wchar_t* name : {L"vrel-agent.exe", L"token", L"agent.log", L"agent.log.1", L"dot-tip-shown", L"notes.txt"}) {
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
        {L"DisplayName", L"vrel"},
        {L"DisplayVersion", utf16(agentVersion)},
        {L"Publisher", L"vrel"},
        {L"DisplayIcon", target + L",0"},
        {L"InstallLocation", appDir},
        {L"UninstallString", L"\"" + target + L"\" /uninstall"},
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

TEST_F(UninstallTest, TheTemporaryCopyDeletesOnlyTheInstalledExeAfterItsParent) {
    ::CreateDirectoryW(appDir.c_str(), nullptr);
    const std::wstring other = appDir + L"\\notes.txt";
    struct Case {
        const char* name;
        std::wstring target;
        bool parentEnded;
        bool deleted;
    };
    const Case cases[] = {
        {"the installed copy", target, true, true},
        {"any other file", other, true, false},
        {"a handle that is no process", target, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.target, 10);
        if (c.parentEnded) {
            // Stands in for the parent's process handle: signalled, as after its end.
            HANDLE ended = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
            finishUninstall(ended, c.target);
        } else {
            finishUninstall(reinterpret_cast<HANDLE>(std::uintptr_t{0x7ff0}), c.target);
        }
        EXPECT_EQ(!exists(c.target), c.deleted);
        EXPECT_EQ(!exists(appDir), c.deleted) << "the folder goes when it is empty";
        ::CreateDirectoryW(appDir.c_str(), nullptr);
        ::DeleteFileW(c.target.c_str());
    }
}

TEST_F(UninstallTest, TheTemporaryCopySweepsAwayCopiesThatEarlierUninstallsLeft) {
    wchar_t tmp[MAX_PATH + 1]{};
    ::GetTempPathW(MAX_PATH + 1, tmp);
    const std::wstring earlier = std::wstring(tmp) + L"vrel-uninstall-4000000001.exe";
    const std::wstring unrelated = std::wstring(tmp) + L"vrel-uninstall-notes.txt";
    writeFile(earlier, 10);
    writeFile(unrelated, 10);
    ::CreateDirectoryW(appDir.c_str(), nullptr);
    writeFile(target, 10);
    finishUninstall(::CreateEventW(nullptr, TRUE, TRUE, nullptr), target);
    EXPECT_FALSE(exists(earlier));
    EXPECT_TRUE(exists(unrelated)) << "only the copies' own names are swept";
    ::DeleteFileW(unrelated.c_str());
}

}  // namespace
}  // namespace vrel::win
