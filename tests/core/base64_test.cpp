#include "wire/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_test_pipe.h"

namespace vrel {
namespace {

TEST(Base64, RoundTripsAndRejectsNonCanonical) {
    struct Case {
        std::string plain, encoded;
    };
    std::vector<Case> cases{{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"},
                            {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(wstest::bytes(c.plain)), c.encoded);
        auto back = base64Decode(c.encoded);
        ASSERT_TRUE(back) << c.encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    }
    for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Z===", "Zm9v!A==", "=m9v"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace vrel
