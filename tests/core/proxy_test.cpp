#include "core/proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "wire/connect_tunnel.h"
#include "ws_test_pipe.h"

namespace vrel::proxy {
namespace {

using namespace std::chrono_literals;

TEST(ProxyList, PicksTheEntryForTheScheme) {
    struct Case {
        std::string_view list;
        Scheme scheme;
        std::optional<Endpoint> expected;
    };
    const Case cases[] = {
        {"proxy.school:3128", Scheme::https, Endpoint{"proxy.school", 3128}},
        {"proxy.school:3128", Scheme::http, Endpoint{"proxy.school", 3128}},
        {"proxy.school", Scheme::https, Endpoint{"proxy.school", 80}},
        {"http://proxy.school:8080/", Scheme::https, Endpoint{"proxy.school", 8080}},
        {"http=web:80;https=secure:443", Scheme::https, Endpoint{"secure", 443}},
        {"http=web:80;https=secure:443", Scheme::http, Endpoint{"web", 80}},
        {"HTTPS=Secure:443", Scheme::https, Endpoint{"Secure", 443}},
        // A scheme's own entry wins over a general one, wherever it stands.
        {"general:1 https=secure:2", Scheme::https, Endpoint{"secure", 2}},
        {"general:1; http=web:2", Scheme::https, Endpoint{"general", 1}},
        {"  ;; first:1 ; second:2 ", Scheme::http, Endpoint{"first", 1}},
        // Only an entry for the other scheme: no proxy for this one.
        {"http=web:80", Scheme::https, std::nullopt},
        {"ftp=files:21;socks=sock:1080", Scheme::https, std::nullopt},
        {"socks://sock:1080", Scheme::https, std::nullopt},
        {"[::1]:3128", Scheme::https, Endpoint{"::1", 3128}},
        {"10.0.0.1:3128", Scheme::https, Endpoint{"10.0.0.1", 3128}},
        // Unusable entries are skipped.
        {"proxy:0;proxy:65536;proxy:x1;:80;[::1;ok:1", Scheme::http, Endpoint{"ok", 1}},
        {"", Scheme::http, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pickProxy(c.list, c.scheme), c.expected) << c.list;
    }
}

TEST(ProxyBypass, MatchesNamesWildcardsAndLocal) {
    struct Case {
        std::string_view list;
        std::string_view host;
        bool expected;
    };
    const Case cases[] = {
        {"<local>", "intranet", true},
        {"<local>", "localhost", true},
        {"<local>", "vrel.example", false},
        {"<local>", "10.0.0.1", false},
        {"<local>", "::1", false},
        {"*.school.example", "timer.school.example", true},
        {"*.school.example", "school.example", false},
        {"*.SCHOOL.example", "Timer.School.Example", true},
        {"10.*", "10.1.2.3", true},
        {"10.*", "110.1.2.3", false},
        {"*timer*", "my-timer-host", true},
        {"timer.example", "timer.example", true},
        {"timer.example", "timer.example.evil", false},
        {"timer.example", "xtimer.example", false},
        {"a.example;b.example <local>", "b.example", true},
        {"a.example; b.example", "c.example", false},
        {"http://timer.example", "timer.example", true},
        {"[::1]", "::1", true},
        {"<-loopback>", "localhost", false},
        {"*", "anything.at.all", true},
        {"", "timer.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bypassed(c.list, c.host), c.expected) << c.list << " / " << c.host;
    }
}

TEST(ProxyChoice, AutomaticFirstThenTheManualSettings) {
    const Endpoint manual{"manual", 3128};
    const Endpoint found{"found", 8080};
    using K = AutoAnswer::Kind;
    struct Case {
        const char* what;
        UserSettings settings;
        std::optional<AutoAnswer> answer;  // none: discovery must not be asked
        std::string_view host;
        std::optional<Endpoint> expected;
    };
    const Case cases[] = {
        {"no settings", {}, std::nullopt, "timer.example", std::nullopt},
        {"manual", {false, "", "manual:3128", ""}, std::nullopt, "timer.example", manual},
        {"manual, bypassed", {false, "", "manual:3128", "*.example"}, std::nullopt, "timer.example",
         std::nullopt},
        {"manual, local bypassed", {false, "", "manual:3128", "<local>"}, std::nullopt, "intranet",
         std::nullopt},
        {"manual, local not bypassed", {false, "", "manual:3128", "<local>"}, std::nullopt,
         "timer.example", manual},
        {"detection finds one", {true, "", "manual:3128", ""}, AutoAnswer{K::named, "found:8080", ""},
         "timer.example", found},
        {"script says direct", {false, "http://wpad/p.pac", "manual:3128", ""},
         AutoAnswer{K::direct, "", ""}, "timer.example", std::nullopt},
        {"discovery fails: manual", {true, "", "manual:3128", ""}, AutoAnswer{K::failed, "", ""},
         "timer.example", manual},
        {"discovery fails, no manual", {true, "", "", ""}, AutoAnswer{K::failed, "", ""},
         "timer.example", std::nullopt},
        {"discovery's own bypass", {true, "", "", ""}, AutoAnswer{K::named, "found:8080", "timer.*"},
         "timer.example", std::nullopt},
    };
    for (const auto& c : cases) {
        int asked = 0;
        AskAuto ask = [&] {
            ++asked;
            return c.answer.value_or(AutoAnswer{});
        };
        EXPECT_EQ(chooseProxy(c.settings, ask, Scheme::https, c.host), c.expected) << c.what;
        EXPECT_EQ(asked, c.answer ? 1 : 0) << c.what;
    }
}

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
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\nbody",
         S::complete, 407, "HTTP/1.1 407 Proxy Authentication Required", 73},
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
        {std::string(maxAnswerHead + 10, 'x'),
         "proxy proxy.lan:3128: bad answer to CONNECT: answer head too long"},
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
