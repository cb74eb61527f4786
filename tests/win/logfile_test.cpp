// The log file on a real file system: past 1 MiB agent.log becomes agent.log.1 and a new agent.log
// starts, with no line lost or split.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log.h"
#include "win/logfile_win.h"
#include "win/win32.h"
#include "win_test_util.h"

using namespace vrel;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogFolder : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vrel-log-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        setLogSink({});
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(LogFolder, RollsOverAtOneMebibyteKeepingTheLatestLinesWhole) {
    const fs::path log = dir_ / "agent.log", older = dir_ / "agent.log.1";
    std::ofstream(older, std::ios::binary) << "a log of an earlier run\n";
    auto file = win::LogFileWin::open(log.string());
    ASSERT_TRUE(file);
    LogSink sink = rollingLogSink(file);

    // About 2.5 MiB in lines of varied length: two roll-overs.
    std::string all;
    for (int i = 0; all.size() < 5 * logRollOverBytes / 2; ++i) {
        const std::string line = "2026/01/01 00:00:00 disconnected: line " + std::to_string(i) + " " +
                                 std::string(i % 61, '.') + "; retry in 30s\n";
        sink(line);
        all += line;
    }
    // Reading while the handle is open, as a person would.
    const std::string current = readAll(log), previous = readAll(older);
    EXPECT_LE(current.size(), logRollOverBytes);
    EXPECT_LE(previous.size(), logRollOverBytes);
    EXPECT_GT(previous.size(), logRollOverBytes - 200);  // filled until the next line did not fit
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), '\n');
    EXPECT_EQ(previous.back(), '\n');
    // The two files are the latest lines, whole and in order; the earlier run's file is gone.
    const std::string kept = previous + current;
    ASSERT_LE(kept.size(), all.size());
    EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
    EXPECT_EQ(all[all.size() - kept.size() - 1], '\n');
    EXPECT_FALSE(fs::exists(dir_ / "agent.log.2"));

    // Lines after the roll-over still reach the new file.
    sink("the last line\n");
    EXPECT_TRUE(readAll(log).ends_with("the last line\n"));
}

namespace {

// Another program's handle on agent.log.1 that does not share delete access: it blocks every
// replacement of that file.
HANDLE holdWithoutDeleteSharing(const fs::path& p) {
    return ::CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// A reader that keeps agent.log.1 open without letting it be deleted blocks the replacement: the
// lines then go on into agent.log, and the roll-over is tried again with the next line.
TEST_F(LogFolder, ABlockedRollOverLosesNoLine) {
    const fs::path log = dir_ / "agent.log", older = dir_ / "agent.log.1";
    std::ofstream(older, std::ios::binary) << "held\n";
    auto file = win::LogFileWin::open(log.string());
    ASSERT_TRUE(file);
    LogSink sink = rollingLogSink(file, 1000);
    HANDLE reader = holdWithoutDeleteSharing(older);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::string all;
    for (int i = 0; i < 30; ++i) {
        const std::string line = std::string(39, 'a' + i % 26) + "\n";
        sink(line);
        all += line;
    }
    EXPECT_EQ(readAll(log), all);
    EXPECT_EQ(readAll(older), "held\n");
    ::CloseHandle(reader);
    sink("after\n");
    EXPECT_EQ(readAll(older), all);
    EXPECT_EQ(readAll(log), "after\n");
}

// Held for good, agent.log.1 must not let agent.log grow without bound: it stops at 2 MiB, its last
// line says that the log is full, and once the older file is let go the log rolls over and goes on.
TEST_F(LogFolder, AHeldOlderLogStopsTheLogAtTwoMebibytes) {
    const fs::path log = dir_ / "agent.log", older = dir_ / "agent.log.1";
    std::ofstream(older, std::ios::binary) << "held\n";
    auto file = win::LogFileWin::open(log.string());
    ASSERT_TRUE(file);
    LogSink sink = rollingLogSink(file);
    HANDLE reader = holdWithoutDeleteSharing(older);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const std::string line = "2026/01/01 00:00:00 pair: " + std::string(400, '.') + "\n";
    for (std::uint64_t put = 0; put < 3 * logRollOverBytes; put += line.size()) sink(line);

    const std::string full = readAll(log);
    EXPECT_LE(full.size(), 2 * logRollOverBytes);
    EXPECT_GT(full.size(), 2 * logRollOverBytes - 2 * line.size());  // filled up to the bound
    const std::string notice = std::string(logFullMessage) + "\n";
    ASSERT_TRUE(full.ends_with(notice)) << full.substr(full.size() - 200);
    EXPECT_EQ(full.find(logFullMessage), full.size() - notice.size()) << "the notice comes once";
    EXPECT_EQ(readAll(older), "held\n");

    ::CloseHandle(reader);
    sink("after\n");
    EXPECT_EQ(readAll(older), full);
    EXPECT_EQ(readAll(log), "after\n");
}

namespace {

decltype(win::pMoveFileExW)::Fn systemMove = nullptr;
decltype(win::pCreateFileW)::Fn systemCreate = nullptr;
std::wstring refusedCreate;  // the path whose creation fails

BOOL WINAPI moveRefused(LPCWSTR, LPCWSTR, DWORD) {
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
}

HANDLE WINAPI createRefused(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                            DWORD flags, HANDLE templ) {
    if (refusedCreate == path) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return systemCreate(path, access, share, sa, disposition, flags, templ);
}

}  // namespace

// Each step of a roll-over failing as the documentation allows, through stand-ins in the call
// table: the file that takes the lines stops at 2 MiB with the notice, and once the step works
// again the next line starts a new agent.log.
TEST_F(LogFolder, EachFailingStepOfARollOverKeepsTheBound) {
    enum class Fails { move, newFile };
    struct Case {
        const char* name;
        Fails fails;
        const char* full;  // the file that the lines went on into
    } cases[] = {
        {"agent.log cannot replace agent.log.1", Fails::move, "agent.log"},
        {"no new agent.log can be made after the move", Fails::newFile, "agent.log.1"},
    };
    systemMove = win::pMoveFileExW.address();
    systemCreate = win::pCreateFileW.address();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = dir_ / "agent.log", older = dir_ / "agent.log.1";
        fs::remove(older);
        auto file = win::LogFileWin::open(log.string());
        ASSERT_TRUE(file);
        LogSink sink = rollingLogSink(file);
        const std::string line = "2026/01/01 00:00:00 pair: " + std::string(400, '.') + "\n";
        {
            refusedCreate = log.wstring();
            win::test::Stub move(win::pMoveFileExW, c.fails == Fails::move ? moveRefused : systemMove);
            win::test::Stub create(win::pCreateFileW, c.fails == Fails::newFile ? createRefused : systemCreate);
            for (std::uint64_t put = 0; put < 3 * logRollOverBytes; put += line.size()) sink(line);
        }
        const std::string full = readAll(dir_ / c.full);
        EXPECT_LE(full.size(), 2 * logRollOverBytes);
        EXPECT_GT(full.size(), 2 * logRollOverBytes - 2 * line.size());
        EXPECT_TRUE(full.ends_with(std::string(logFullMessage) + "\n"));
        EXPECT_EQ(full.find(logFullMessage), full.size() - logFullMessage.size() - 1) << "the notice comes once";

        sink("after\n");
        EXPECT_EQ(readAll(older), full);
        EXPECT_EQ(readAll(log), "after\n");
        file.reset();
        sink = {};
    }
}
