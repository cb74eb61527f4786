#include "core/log.h"

#include <gtest/gtest.h>

#include "unicode_categories.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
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
// their own in the log, nor read as something they are not: control and format characters and the
// backslash are escaped, everything else is kept.
TEST(Log, EscapesWhatCouldDisguiseALineSoEachCallIsOneLine) {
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
        {"Zeit für Tee ☕ 😀 時", "Zeit für Tee ☕ 😀 時\n"},
        // A backslash is doubled: a literal "\n" from outside cannot pass for an escaped break.
        {"C:\\Users\\kid", "C:\\\\Users\\\\kid\n"},
        {"reason: a\\n2025/01/01 00:00:00 forged", "reason: a\\\\n2025/01/01 00:00:00 forged\n"},
        {"\\\n", "\\\\\n"},
        {"\xC2\xA0nbsp kept", "\xC2\xA0nbsp kept\n"},
        // Separators that break lines in some viewers, and bidirectional controls that reorder
        // what follows them on screen ("gpj.exe" shown as "exe.jpg").
        {"line\xE2\x80\xA8sep para\xE2\x80\xA9sep", "line\\u2028sep para\\u2029sep\n"},
        {"photo\xE2\x80\xAEgpj.exe", "photo\\u202egpj.exe\n"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d\n"},
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA7"
         "b\xE2\x81\xA8"
         "c\xE2\x81\xA9",
         "\\u2066a\\u2067b\\u2068c\\u2069\n"},
        // The invisible format characters: marks that reorder text, zero-width ones, the byte
        // order mark, the soft hyphen, and those beyond U+FFFF.
        {"\xE2\x80\x8E"
         "a\xE2\x80\x8F"
         "b\xD8\x9C",
         "\\u200ea\\u200fb\\u061c\n"},
        {"zero\xE2\x80\x8Bwidth\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0", "zero\\u200bwidth\\u200c\\u200d\\u2060\n"},
        {"\xEF\xBB\xBF"
         "bom soft\xC2\xAD"
         "hyphen",
         "\\ufeffbom soft\\u00adhyphen\n"},
        {"\xD8\x80\xDB\x9D\xDC\x8F\xE1\xA0\x8E\xEF\xBF\xBB", "\\u0600\\u06dd\\u070f\\u180e\\ufffb\n"},
        {"tag\xF3\xA0\x80\x81\xF3\xA0\x81\xBF music\xF0\x9D\x85\xB3", "tag\\U000e0001\\U000e007f music\\U0001d173\n"},
        {"just outside \xE2\x80\xA9\xE2\x80\xAF \xE2\x81\xA5\xE2\x81\xAA",
         "just outside \\u2029\xE2\x80\xAF \xE2\x81\xA5\\u206a\n"},
        {"kept \xE2\x80\x8A\xE2\x80\x90\xE2\x81\xB0\xEF\xBB\xBC",
         "kept \xE2\x80\x8A\xE2\x80\x90\xE2\x81\xB0\xEF\xBB\xBC\n"},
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

bool within(const CodeRange* first, const CodeRange* last, char32_t cp) {
    return std::any_of(first, last, [cp](const CodeRange& r) { return r.first <= cp && cp <= r.last; });
}

std::string utf8Of(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

}  // namespace

// Every code point against Unicode's own categories (Python's data, made at build time): each
// format character is escaped, and nothing else is but the controls, the two separators and the
// backslash. A code point that this data does not assign yet may be a format character of a
// newer Unicode; it may go either way.
TEST(Log, EscapesEveryFormatCharacterOfUnicode) {
    int format = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // surrogates have no UTF-8 form
        const bool isFormat = within(std::begin(formatRanges), std::end(formatRanges), cp);
        const bool unassigned = within(std::begin(unassignedRanges), std::end(unassignedRanges), cp);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '\\';
        const std::string text = utf8Of(cp);
        const std::string got = escapeControls(text);
        char want[16];
        std::snprintf(want, sizeof want, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
        format += isFormat;
        if (isFormat || cp == 0x2028 || cp == 0x2029) {
            EXPECT_EQ(got, want) << "U+" << std::hex << static_cast<unsigned>(cp) << " (Unicode " << unicodeVersion
                                 << ")";
        } else if (!control && !(unassigned && got == want)) {
            EXPECT_EQ(got, text) << "U+" << std::hex << static_cast<unsigned>(cp) << " (Unicode " << unicodeVersion
                                 << ")";
        }
    }
    EXPECT_GT(format, 150);  // the generated table is Unicode's, not an empty one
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
        std::uint64_t written;           // what the file held when the sink was made
        std::vector<std::size_t> lines;  // line lengths, line feed included
        int failRolls;
        std::vector<std::size_t> want;  // file sizes afterwards, older first
    } cases[] = {
        {"exactly at the limit stays", 0, {60, 40}, 0, {100}},
        {"one byte past rolls", 0, {60, 41}, 0, {60, 41}},
        {"a line longer than the limit is written whole", 0, {150, 10}, 0, {150, 10}},
        {"an empty file never rolls", 0, {150}, 0, {150}},
        {"what the file held counts", 90, {20}, 0, {90, 20}},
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

// An older file that cannot be replaced (another program holds it) must not let the log grow
// without bound: the file stops at twice the limit, its last line says why, and it takes lines
// again once a roll-over works.
TEST(Log, FailingRollOversStopTheFileAtTwiceTheLimit) {
    // Stamped the way the logger stamps it: its length, not its time, matters here.
    const std::size_t notice = formatLogLine(at(2025, 1, 1, 0, 0, 0), logFullMessage).size();
    // Lines of 100 bytes under a limit of 1000: as many as leave room for the notice in 2000.
    const int fit = static_cast<int>((2000 - notice) / 100);
    constexpr int N = -1;  // in `want`: the file ends with the notice
    struct Step {
        int failRolls;  // roll-overs that fail from here on
        int lines;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> want;  // lines in each file, older first, N after a full one's count
    } cases[] = {
        {"a failed roll-over keeps the line, and the next line tries again", {{1, 12}}, {11, 1}},
        {"every roll-over fails", {{1000, 40}}, {fit, N}},
        {"the notice comes once, however many lines follow", {{1000, 400}}, {fit, N}},
        {"just not full", {{1000, fit}}, {fit}},
        {"a roll-over that works again starts a new file", {{1000, 30}, {0, 5}}, {fit, N, 5}},
        {"a second failing run gives a second notice", {{1000, 30}, {0, 5}, {1000, 30}}, {fit, N, fit, N}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = std::make_shared<FakeLogFile>();
        LogSink sink = rollingLogSink(file, 1000);
        for (const Step& step : c.steps) {
            file->failRolls = step.failRolls;
            for (int i = 0; i < step.lines; ++i) sink(std::string(99, 'x') + "\n");
        }
        std::vector<int> got;
        for (const std::string& f : file->files) {
            EXPECT_LE(f.size(), 2000u);
            const std::size_t at = f.find(logFullMessage);
            const bool full = at != std::string::npos;
            if (full) {
                EXPECT_EQ(at + logFullMessage.size() + 1, f.size()) << "the notice is the file's last line, once";
            }
            got.push_back(static_cast<int>(std::count(f.begin(), f.end(), '\n')) - (full ? 1 : 0));
            if (full) got.push_back(N);
        }
        EXPECT_EQ(got, c.want);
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
