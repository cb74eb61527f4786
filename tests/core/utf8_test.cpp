#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrel {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Utf8, DecodesEachWellFormedSequenceAndNothingElse) {
    struct Case {
        std::string s;
        std::size_t at;
        std::size_t length;  // 0: no well-formed sequence starts there
        char32_t cp;
    } cases[] = {
        {"A", 0, 1, U'A'},
        {std::string(1, '\0'), 0, 1, 0},
        {"\xC3\xA4", 0, 2, 0xE4},
        {"x\xE2\x82\xAC", 1, 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
        {"\xC3", 0, 0, 0},      // cut short at the end
        {"\xC3\xA4", 1, 0, 0},  // a continuation byte on its own
        {"\xC3"
         "A",
         0, 0, 0},                          // cut short before an ASCII byte
        {"\xC1\xBF", 0, 0, 0},              // overlong
        {"\xE0\x9F\xBF", 0, 0, 0},          // overlong
        {"\xED\xA0\x80", 0, 0, 0},          // an encoded surrogate
        {"\xF4\x90\x80\x80", 0, 0, 0},      // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", 0, 0, 0},  // never a lead byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.s));
        char32_t cp = 0;
        EXPECT_EQ(utf8SequenceAt(c.s, c.at, cp), c.length);
        if (c.length != 0) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

TEST(Utf8, BrokenSequenceSpansItsLeadAndTheContinuationsItAnnounces) {
    struct Case {
        std::string s;
        std::size_t length;
    } cases[] = {
        {"\x80\x80", 1},          // a continuation byte stands alone
        {"\xFF\x80", 1},          // so does a byte that never leads
        {"\xC0\x80", 1},          // C0 and C1 lead only overlong forms
        {"\xF5\x80\x80\x80", 1},  // F5 and above only values past U+10FFFF
        {"\xE2\x82", 2},          // cut short at the end
        {"\xE2\x82"
         "a",
         2},                      // cut short before an ASCII byte
        {"\xE2\xC3\xA4", 1},      // cut short by the next lead byte
        {"\xE0\x80\x80", 3},      // overlong, every byte present
        {"\xED\xA0\x80\x80", 3},  // a surrogate; the fourth byte is the next one's
        {"\xF4\x90\x80\x80", 4},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8BrokenLength(c.s, 0), c.length) << testing::PrintToString(c.s);
    }
}

TEST(Utf8, Validation) {
    struct Case {
        std::string s;
        bool ok;
    };
    std::vector<Case> cases{
        {"", true},
        {"plain", true},
        {"\xC3\xA4", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC3", false},
        {"\x80", false},
        {"\xC0\x80", false},
        {"\xE0\x80\x80", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xE2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.s), c.ok) << testing::PrintToString(c.s);
}

TEST(Utf8, CountsCodePointsNotBytes) {
    struct Case {
        std::string text;
        std::size_t want;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"é", 1},
        {"€", 1},
        {"😀", 1},
        {"a€😀z", 4},
        {repeat("ж", 140), 140},   // 280 bytes
        {repeat("時", 140), 140},  // 420 bytes
        {repeat("😀", 140), 140},   // 560 bytes
        {repeat("時", 141), 141},
        // Each byte that does not start a well-formed sequence counts alone.
        {"\xff", 1},
        {"\xE2\x82", 2},
        {"\xE2\x82"
         "a",
         3},
        {"\xC0\x80", 2},
        {"\xED\xA0\x80", 3},
        {"\xF4\x90\x80\x80", 4},
        {"\x80\x80"
         "é",
         3},
    };
    for (const Case& c : cases) EXPECT_EQ(countCodePoints(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vrel
