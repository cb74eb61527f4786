#include "wire/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vrel {
namespace {

TEST(WsUrl, Parsing) {
    struct Case {
        std::string url;
        bool ok;
        bool secure = false;
        std::string host = {};
        int port = 0;
        std::string resource = {}, hostHeader = {};
    };
    std::vector<Case> cases{
        {"ws://example.com", true, false, "example.com", 80, "/", "example.com"},
        {"wss://example.com/ws", true, true, "example.com", 443, "/ws", "example.com"},
        {"wss://example.com:443/ws", true, true, "example.com", 443, "/ws", "example.com"},
        {"ws://example.com:8080/base/ws?x=1&y=2#frag", true, false, "example.com", 8080, "/base/ws?x=1&y=2",
         "example.com:8080"},
        {"ws://example.com?x=1", true, false, "example.com", 80, "/?x=1", "example.com"},
        {"WSS://Example.com/ws", true, true, "Example.com", 443, "/ws", "Example.com"},
        {"ws://127.0.0.1:9000/ws", true, false, "127.0.0.1", 9000, "/ws", "127.0.0.1:9000"},
        {"ws://[::1]:9000/ws", true, false, "::1", 9000, "/ws", "[::1]:9000"},
        {"wss://[2001:db8::1]/ws", true, true, "2001:db8::1", 443, "/ws", "[2001:db8::1]"},
        {"ws://example.com:/ws", true, false, "example.com", 80, "/ws", "example.com"},
        {"wshttps://example.com/ws", false},
        {"wsHTTPS://example.com/ws", false},
        {"wsws://example.com/ws", false},
        {"https://example.com/ws", false},
        {"example.com/ws", false},
        {"ws:///ws", false},
        {"ws://:80/ws", false},
        {"ws://user:pw@example.com/ws", false},
        {"ws://example.com:0/", false},
        {"ws://example.com:65536/", false},
        {"ws://example.com:8a/", false},
        {"ws://[::1/ws", false},
        {"ws://::1/ws", false},
        {"ws://[example.com]/ws", false},
        {"ws://exa mple.com/ws", false},
        {"ws://example.com/a b", false},
        {"ws://example.com/a\r\nX: y", false},
    };
    for (const auto& c : cases) {
        Result<WsUrl> r = parseWsUrl(c.url);
        ASSERT_EQ(!r.err, c.ok) << c.url << " " << r.err.text();
        if (!c.ok) continue;
        EXPECT_EQ(r.value.secure, c.secure) << c.url;
        EXPECT_EQ(r.value.host, c.host) << c.url;
        EXPECT_EQ(r.value.port, c.port) << c.url;
        EXPECT_EQ(r.value.resource, c.resource) << c.url;
        EXPECT_EQ(r.value.hostHeader(), c.hostHeader) << c.url;
    }
}

// Each way an address can be wrong says which, and the address it names is the one given.
TEST(WsUrl, ErrorsNameTheirReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://h/", "scheme \"ftp\" is not ws or wss"},
        {"h/ws", "no scheme"},
        {"ws://[::1/ws", "unclosed IPv6 literal"},
        {"ws://[::1]x/ws", "junk after IPv6 literal"},
        {"ws://[example.com]/ws", "bracketed host is not IPv6"},
        {"ws://[]/ws", "bracketed host is not IPv6"},
        {"ws://::1/ws", "IPv6 literal needs brackets"},
        {"ws://a:b:80/ws", "IPv6 literal needs brackets"},
        {"ws://:80/ws", "no host"},
        {"ws://h\\x/ws", "bad character in host"},
        {"ws://h:123456/", "bad port"},
        {"ws://[::1]:0/", "bad port"},
        {"ws://h/a b", "bad character in path"},
    };
    for (const auto& [url, why] : cases) {
        Result<WsUrl> r = parseWsUrl(url);
        ASSERT_TRUE(r.err) << url;
        EXPECT_EQ(r.err.text(), "bad WebSocket URL \"" + url + "\": " + why);
    }
}

// A URL that reaches the log or the screen never carries its user information.
TEST(WsUrl, ErrorsAndRedactionDropUserInformation) {
    const std::pair<std::string, std::string> cases[] = {
        {"wss://kid:hunter2@svc.example/ws", "wss://svc.example/ws"},
        {"ws://user@[::1]:8080/ws?x=a@b", "ws://[::1]:8080/ws?x=a@b"},
        {"wss://a@b@svc.example", "wss://svc.example"},
        {"wss://svc.example/p@th", "wss://svc.example/p@th"},
        {"https://svc.example#me@there", "https://svc.example#me@there"},
        {"no scheme user:pw@host", "no scheme user:pw@host"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(withoutUserInfo(url), shown) << url;

    Result<WsUrl> r = parseWsUrl("wss://kid:hunter2@svc.example/ws");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "bad WebSocket URL \"wss://svc.example/ws\": user information is not supported");
}

}  // namespace
}  // namespace vrel
