#include "base/ascii.h"

#include <gtest/gtest.h>

namespace vrel {
namespace {

TEST(Ascii, FoldsOnlyTheAsciiCapitals) {
    // The neighbours of A-Z and every byte past ASCII stay as they are.
    EXPECT_EQ(lowerAscii("@AZ[`az{"), "@az[`az{");
    EXPECT_EQ(lowerAscii("\xC3\x84\xC4\xB0\xFF"), "\xC3\x84\xC4\xB0\xFF");
    EXPECT_EQ(lowerAscii("WSS"), "wss");
}

TEST(Ascii, ComparesIgnoringCase) {
    struct Case {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"Content-Length", "content-LENGTH", true},
        {"", "", true},
        {"Upgrade", "Upgrad", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x84", "\xC3\xA4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vrel
