#include "core/token_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace vrel;

TEST(PlainTextToken, OnlyPrintableAsciiBetweenWhiteSpaceIsAToken) {
    using namespace std::string_literals;
    struct Case {
        std::string content;
        bool token;
    };
    const Case cases[] = {
        {"plain-token", true},
        {"  plain-token\r\n", true},
        {"\xC2\xA0"
         "abc.DEF_~+/=\xE3\x80\x80",
         true},         // Unicode white space at the ends is trimmed
        {"a b", true},  // a blank inside is printable
        {"", false},
        {" \t\r\n", false},
        {"tok\0en"s, false},
        {"tok\x7F", false},
        {"tok\x1B[0m", false},
        {"tok-\xC3\xBC", false},                                       // UTF-8 beyond ASCII
        {"\x01\x00\x00\x00\xD0\x8C\x9D\xDF\x01\x15\xD1\x11"s, false},  // the start of a DPAPI blob
        {"\xFF\xFEt\0o\0k\0"s, false},                                 // UTF-16 text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        EXPECT_EQ(isPlainTextToken(c.content), c.token);
    }
}
