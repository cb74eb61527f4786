#include "wire/status_line.h"

#include <gtest/gtest.h>

#include <string>

namespace vrel {
namespace {

TEST(StatusLine, ReadsTheFirstLineOfAnAnswer) {
    struct Case {
        std::string head;
        int status;  // -1: not a status line
        std::string text;
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 101, "HTTP/1.1 101 Switching Protocols"},
        {"HTTP/1.0 200 Connection established\n\n", 200, "HTTP/1.0 200 Connection established"},
        {"HTTP/1.1 407\r\n\r\n", 407, "HTTP/1.1 407"},
        {"HTTP/1.1 099 Low", 99, "HTTP/1.1 099 Low"},  // the range is the reader's to judge
        {"HTTP/1.1 000 ", 0, "HTTP/1.1 000 "},
        {"HTTP/1.1 200 a\rb\r\n", 200, "HTTP/1.1 200 a\rb"},  // only the line's own CR goes
        {"HTTP/1.1 1O1 Switching\r\n", -1, ""},
        {"HTTP/1.1 2000 OK\r\n", -1, ""},
        {"HTTP/1.1 20 OK\r\n", -1, ""},
        {"HTTP/1.x 200 OK\r\n", -1, ""},
        {"HTTP/2 200 OK\r\n", -1, ""},
        {"http/1.1 200 OK\r\n", -1, ""},
        {"HTTP/1.1  200 OK\r\n", -1, ""},
        {"HTTP/1.1 200\tOK\r\n", -1, ""},
        {" HTTP/1.1 200 OK\r\n", -1, ""},
        {"HTTP/1.1\r\n200 OK\r\n", -1, ""},
        {"SSH-2.0-OpenSSH\r\n", -1, ""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        const std::optional<StatusLine> line = parseStatusLine(c.head);
        ASSERT_EQ(line.has_value(), c.status >= 0);
        if (line) {
            EXPECT_EQ(line->status, c.status);
            EXPECT_EQ(line->text, c.text);
        }
    }
}

}  // namespace
}  // namespace vrel
