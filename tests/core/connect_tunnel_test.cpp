#include "wire/connect_tunnel.h"

#include <gtest/gtest.h>

#include <string>

#include "ws_test_pipe.h"

namespace vrel::proxy {
namespace {

TEST(ConnectRequest, NamesTheTargetInLineAndHost) {
    EXPECT_EQ(connectRequest("timer.example", 443),
              "CONNECT timer.example:443 HTTP/1.1\r\nHost: timer.example:443\r\n\r\n");
    EXPECT_EQ(connectRequest("::1", 8443), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
}

TEST(ConnectAnswerParser, ReadsTheStatusLineOfACompleteHead) {
    using S = ConnectAnswer::State;
    struct Case {
        std::string received;
        S state;
        int status;
        std::string statusLine;
        std::size_t headLength;
    };
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    const Case cases[] = {
        {ok, S::complete, 200, "HTTP/1.1 200 Connection established", ok.size()},
        {ok + "\x16\x03", S::complete, 200, "HTTP/1.1 200 Connection established", ok.size()},
        {"HTTP/1.0 200\r\nVia: x\r\n\r\n", S::complete, 200, "HTTP/1.0 200", 24},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\nbody", S::complete, 407,
         "HTTP/1.1 407 Proxy Authentication Required", 73},
        {"HTTP/1.1 502 Bad\x01Gateway\n\n", S::complete, 502, "HTTP/1.1 502 Bad?Gateway", 26},
        {"HTTP/1.1 200 OK\r\n", S::incomplete, 0, "", 0},
        {"", S::incomplete, 0, "", 0},
        {"SSH-2.0-OpenSSH\r\n\r\n", S::malformed, 0, "", 0},
        {"HTTP/1.1 20 OK\r\n\r\n", S::malformed, 0, "", 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", S::malformed, 0, "", 0},
        {"HTTP/2 200\r\n\r\n", S::malformed, 0, "", 0},
        {"HTTP/1.1 200 " + std::string(maxAnswerHead, 'x'), S::malformed, 0, "", 0},
        {"HTTP/1.1 200 " + std::string(maxAnswerHead, 'x') + "\r\n\r\n", S::malformed, 0, "", 0},
    };
    for (const auto& c : cases) {
        ConnectAnswer a = parseConnectAnswer(c.received);
        SCOPED_TRACE(c.received.substr(0, 60));
        EXPECT_EQ(a.state, c.state);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.statusLine, c.statusLine);
        EXPECT_EQ(a.headLength, c.headLength);
    }
}

TEST(ConnectAnswerParser, StatusLineIsCutShort) {
    ConnectAnswer a = parseConnectAnswer("HTTP/1.1 403 " + std::string(1000, 'n') + "\r\n\r\n");
    ASSERT_EQ(a.state, ConnectAnswer::State::complete);
    EXPECT_EQ(a.status, 403);
    EXPECT_LT(a.statusLine.size(), 200u);
}

std::span<const std::uint8_t> span(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Tunnel, TwoHundredOpensItAndEarlyBytesAreKept) {
    ConnectTunnel t(Endpoint{"proxy.lan", 3128}, "timer.example", 443);
    EXPECT_EQ(t.request(), connectRequest("timer.example", 443));
    // The answer in pieces, the first tunnel bytes right behind it.
    EXPECT_EQ(t.receive(span("HTTP/1.1 200 Connection")), ConnectTunnel::State::waiting);
    EXPECT_EQ(t.receive(span(" established\r\n")), ConnectTunnel::State::waiting);
    EXPECT_TRUE(t.takeEarly().empty());
    EXPECT_EQ(t.receive(span("\r\nhel")), ConnectTunnel::State::open);
    EXPECT_EQ(t.receive(span("lo")), ConnectTunnel::State::open);
    EXPECT_EQ(t.takeEarly(), wstest::bytes("hello"));
    EXPECT_TRUE(t.takeEarly().empty()) << "handed over once";
    EXPECT_EQ(t.peerEnded(), ConnectTunnel::State::open);
}

TEST(Tunnel, RefusalsNameTheProxyAndItsStatusLine) {
    struct Case {
        std::string answer;
        std::string expected;
    };
    const Case cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
         "proxy proxy.lan:3128: CONNECT timer.example:443 refused: HTTP/1.1 407 Proxy Authentication "
         "Required"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n",
         "proxy proxy.lan:3128: CONNECT timer.example:443 refused: HTTP/1.1 403 Forbidden"},
        {"HTTP/1.1 101 Switching\r\n\r\n",
         "proxy proxy.lan:3128: CONNECT timer.example:443 refused: HTTP/1.1 101 Switching"},
        {"HTTP/1.1 300 Multiple\r\n\r\n",
         "proxy proxy.lan:3128: CONNECT timer.example:443 refused: HTTP/1.1 300 Multiple"},
        {"garbage\r\n\r\n", "proxy proxy.lan:3128: bad answer to CONNECT: not an HTTP answer"},
        {"HTTP/1.1 200 OK\r\n", "proxy proxy.lan:3128: connection closed before an answer to CONNECT"},
        {std::string(maxAnswerHead + 10, 'x'), "proxy proxy.lan:3128: bad answer to CONNECT: answer head too long"},
    };
    for (const auto& c : cases) {
        ConnectTunnel t(Endpoint{"proxy.lan", 3128}, "timer.example", 443);
        t.receive(span(c.answer));
        t.peerEnded();
        ASSERT_EQ(t.state(), ConnectTunnel::State::failed) << c.answer;
        EXPECT_EQ(t.error().text(), c.expected);
        EXPECT_TRUE(t.takeEarly().empty());
    }
}

}  // namespace
}  // namespace vrel::proxy
