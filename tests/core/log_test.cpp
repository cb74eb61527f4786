#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vrel;

namespace {

std::tm at(int year, int month, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// Routes the logger into a vector for one test and back to standard error afterwards.
class CapturedLog {
public:
    CapturedLog() {
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(m_);
            lines_.emplace_back(line);
        });
    }
    ~CapturedLog() { setLogSink({}); }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// "YYYY/MM/DD HH:MM:SS " followed by the rest.
bool stampedWith(const std::string& line, std::string_view rest) {
    const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() != shape.size() + rest.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return line.substr(shape.size()) == rest;
}

}  // namespace

TEST(Log, LineFormat) {
    struct Case {
        std::tm when;
        std::string message, want;
    } cases[] = {
        {at(2024, 3, 5, 7, 8, 9), "hello", "2024/03/05 07:08:09 hello\n"},
        {at(2025, 12, 31, 23, 59, 59), "already ends\n", "2025/12/31 23:59:59 already ends\n"},
        {at(2025, 1, 1, 0, 0, 0), "two\n\n", "2025/01/01 00:00:00 two\\n\n"},
        {at(2025, 1, 1, 0, 0, 0), "", "2025/01/01 00:00:00 \n"},
        {at(2025, 1, 1, 0, 0, 0), "cr\r", "2025/01/01 00:00:00 cr\\r\n"},
        {at(999, 1, 2, 3, 4, 5), "x", "0999/01/02 03:04:05 x\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatLogLine(c.when, c.message), c.want);
}

TEST(Log, WritesOneStampedLinePerCall) {
    CapturedLog log;
    logLine("disconnected: boom; retry in 4s");
    logLine("pair: nope\n");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(stampedWith(lines[0], "disconnected: boom; retry in 4s\n")) << lines[0];
    EXPECT_TRUE(stampedWith(lines[1], "pair: nope\n")) << lines[1];
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> count{0};
    setLogSink([&](std::string_view line) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        if (line.back() == '\n') ++count;
        inside.fetch_sub(1);
    });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 200; ++i) logLine("from a thread");
            });
    }
    setLogSink({});
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(count, 800);
}

// Texts from outside (a close reason, a pairing refusal, a system error) must not start lines of
// their own in the log: every control character is escaped, everything else is kept.
TEST(Log, EscapesControlCharactersSoEachCallIsOneLine) {
    struct Case {
        std::string message, want;
    } cases[] = {
        {"disconnected: bye\r\n2025/01/01 00:00:00 pair: forged; retry in 4s",
         "disconnected: bye\\r\\n2025/01/01 00:00:00 pair: forged; retry in 4s\n"},
        {"a\nb\n", "a\\nb\n"},
        {"\n", "\n"},
        {"\n\n", "\\n\n"},
        {"tab\there", "tab\\there\n"},
        {std::string("nul\0byte", 8), "nul\\x00byte\n"},
        {"\x1b[2Jesc \x7f del \x01\x1f", "\\x1b[2Jesc \\x7f del \\x01\\x1f\n"},
        {"next line \xC2\x85 here", "next line \\u0085 here\n"},
        {"bad \xff\xC3 bytes", "bad \\xff\\xc3 bytes\n"},
        {"Zeit für Tee ☕ 😀 時 C:\\Users\\kid", "Zeit für Tee ☕ 😀 時 C:\\Users\\kid\n"},
        {"\xC2\xA0nbsp kept", "\xC2\xA0nbsp kept\n"},
        // Separators that break lines in some viewers, and bidirectional controls that reorder
        // what follows them on screen ("gpj.exe" shown as "exe.jpg").
        {"line\xE2\x80\xA8sep para\xE2\x80\xA9sep", "line\\u2028sep para\\u2029sep\n"},
        {"photo\xE2\x80\xAEgpj.exe", "photo\\u202egpj.exe\n"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d\n"},
        {"\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9", "\\u2066a\\u2067b\\u2068c\\u2069\n"},
        {"just outside \xE2\x80\xA9\xE2\x80\xAF \xE2\x81\xA5\xE2\x81\xAA", "just outside \\u2029\xE2\x80\xAF \xE2\x81\xA5\xE2\x81\xAA\n"},
    };
    CapturedLog log;
    for (const Case& c : cases) logLine(c.message);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(stampedWith(lines[i], cases[i].want)) << lines[i];
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\n'), 1) << lines[i];
        EXPECT_EQ(lines[i].find('\r'), std::string::npos) << lines[i];
    }
}

namespace {

// Files as a list of contents: the last is the one written, the one before it the older file.
class FakeLogFile final : public LogFile {
public:
    void write(std::string_view line) override { files.back() += line; }
    bool rollOver() override {
        ++attempts;
        if (failRolls > 0) {
            --failRolls;
            return false;
        }
        files.emplace_back();
        return true;
    }
    std::vector<std::string> files{std::string()};
    int failRolls = 0;
    int attempts = 0;
};

}  // namespace

TEST(Log, RollsOverBeforeALineWouldPassTheLimitWithoutLosingOrSplittingOne) {
    auto file = std::make_shared<FakeLogFile>();
    LogSink sink = rollingLogSink(file, 100);
    std::string all;
    for (int i = 0; i < 40; ++i) {
        const std::string line = "line " + std::to_string(i) + std::string(i % 7, '.') + "\n";
        sink(line);
        all += line;
    }
    std::string joined;
    for (const std::string& f : file->files) {
        EXPECT_LE(f.size(), 100u);
        EXPECT_TRUE(f.empty() || f.back() == '\n') << f;  // every file ends on a whole line
        joined += f;
    }
    EXPECT_EQ(joined, all);
    EXPECT_GT(file->files.size(), 3u);
    // Each file was filled until the next line would not fit.
    for (std::size_t k = 0; k + 1 < file->files.size(); ++k) {
        const std::string& next = file->files[k + 1];
        EXPECT_GT(file->files[k].size() + next.find('\n') + 1, 100u);
    }
}

TEST(Log, RollOverCases) {
    struct Case {
        const char* name;
        std::uint64_t written;      // what the file held when the sink was made
        std::vector<std::size_t> lines;  // line lengths, line feed included
        int failRolls;
        std::vector<std::size_t> want;   // file sizes afterwards, older first
    } cases[] = {
        {"exactly at the limit stays", 0, {60, 40}, 0, {100}},
        {"one byte past rolls", 0, {60, 41}, 0, {60, 41}},
        {"a line longer than the limit is written whole", 0, {150, 10}, 0, {150, 10}},
        {"an empty file never rolls", 0, {150}, 0, {150}},
        {"what the file held counts", 90, {20}, 0, {90, 20}},
        {"a failed roll keeps the line and tries again", 0, {60, 60, 60}, 1, {120, 60}},
    };
    for (const Case& c : cases) {
        auto file = std::make_shared<FakeLogFile>();
        file->files.back() = std::string(c.written, 'o');
        file->failRolls = c.failRolls;
        LogSink sink = rollingLogSink(file, 100, c.written);
        for (std::size_t n : c.lines) sink(std::string(n - 1, 'x') + "\n");
        std::vector<std::size_t> sizes;
        for (const std::string& f : file->files) sizes.push_back(f.size());
        EXPECT_EQ(sizes, c.want) << c.name;
    }
}

// The logger's own path: lines pass the sink whole, once each, and the ceiling holds.
TEST(Log, LoggerLinesRollOverWhole) {
    auto file = std::make_shared<FakeLogFile>();
    setLogSink(rollingLogSink(file, 4096));
    for (int i = 0; i < 500; ++i) logLine("disconnected: network is unreachable; retry in 60s");
    setLogSink({});
    std::size_t lines = 0;
    for (const std::string& f : file->files) {
        EXPECT_LE(f.size(), 4096u);
        lines += std::count(f.begin(), f.end(), '\n');
        EXPECT_TRUE(f.empty() || f.back() == '\n');
    }
    EXPECT_EQ(lines, 500u);
}
