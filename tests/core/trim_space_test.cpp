#include "core/trim_space.h"

#include <gtest/gtest.h>

#include <string>

namespace vrel {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\v\fabc \n", "abc"},
        {"\xC2\x85x\xC2\xA0", "x"},                                  // NEL, no-break space
        {"\xE2\x80\x80x\xE2\x80\x8A", "x"},                          // en quad .. hair space
        {"\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},              // ideographic, line and paragraph separators
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
        {"a b", "a b"},
        {"x\xC2", "x\xC2"},            // a character cut by a byte limit stays
        {"\xA0x \x80", "\xA0x \x80"},  // stray bytes are not white space
        {"x\xE2\x80", "x\xE2\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vrel
