#include "wire/ws_client.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "ws_test_pipe.h"

namespace vrel {
namespace {

using namespace wstest;

WsUrl url(std::string_view text) {
    Result<WsUrl> u = parseWsUrl(text);
    EXPECT_FALSE(u.err) << u.err.text();
    return u.value;
}

// A client fed by the test as the server, and everything it gave to send.
struct Engine {
    WsClient ws{countingRandom()};
    Bytes sent;

    // Opens with an accepted handshake, `after` right behind the answer.
    void open(const Bytes& after = {}) {
        ASSERT_FALSE(ws.open(url("ws://h/ws"), {}));
        drainFrames();
        ws.receive(concat({bytes(goodAnswer(countingKey)), after}));
        ASSERT_EQ(ws.next().kind, WsClientEvent::Kind::opened);
        sent.clear();
    }
    void drainFrames() {
        while (ws.nextFrame(sent)) {
        }
    }
    std::vector<ClientFrame> frames() {
        drainFrames();
        auto f = parseClientFrames(sent);
        EXPECT_TRUE(f) << "frames end mid-frame";
        sent.clear();
        return f.value_or(std::vector<ClientFrame>{});
    }
    // Events until one that is not a message or a ping, whose texts go to `seen`.
    WsClientEvent until(std::vector<std::string>& seen) {
        for (;;) {
            WsClientEvent ev = ws.next();
            if (ev.kind != WsClientEvent::Kind::message && ev.kind != WsClientEvent::Kind::ping) return ev;
            seen.emplace_back((ev.kind == WsClientEvent::Kind::ping ? "ping " : "") +
                              std::string(ev.data.begin(), ev.data.end()));
        }
    }
};

TEST(WsClient, HandshakeRequestComesFirstAndBytesAfterTheAnswerAreFrames) {
    WsClient ws(countingRandom());
    ASSERT_FALSE(ws.open(url("ws://example.com:8080/base/ws"), {{"Authorization", "Bearer t0ken"}}));
    EXPECT_TRUE(ws.sendText("early")) << "nothing but the request before the answer";
    Bytes req;
    ASSERT_TRUE(ws.nextFrame(req));
    EXPECT_FALSE(ws.nextFrame(req));
    EXPECT_EQ(std::string(req.begin(), req.end()),
              "GET /base/ws HTTP/1.1\r\nHost: example.com:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\nSec-WebSocket-Version: 13\r\n"
              "Authorization: Bearer t0ken\r\n\r\n");

    // The answer a byte at a time, the first frame in the same bytes.
    const Bytes in = concat({bytes(goodAnswer(countingKey)), serverFrame(WsOpcode::text, "first")});
    std::vector<WsClientEvent::Kind> kinds;
    std::string message;
    for (std::uint8_t b : in) {
        ws.receive(std::span(&b, 1));
        for (WsClientEvent ev = ws.next(); ev.kind != WsClientEvent::Kind::none; ev = ws.next()) {
            kinds.push_back(ev.kind);
            if (ev.kind == WsClientEvent::Kind::message) message.assign(ev.data.begin(), ev.data.end());
        }
    }
    EXPECT_EQ(kinds, (std::vector{WsClientEvent::Kind::opened, WsClientEvent::Kind::message}));
    EXPECT_EQ(message, "first");
}

TEST(WsClient, RefusedHandshakesEndWithTheHttpStatus) {
    struct Case {
        std::string name, answer;
        bool peerEnds;
        int status;
    };
    const Case cases[] = {
        {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, 401},
        {"302", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n", false, 302},
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
         false, 101},
        {"connection ends mid-answer", "HTTP/1.1 101 Switching", true, 0},
        {"401 cut short", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n", true, 0},
        {"401 with a header past 16 KiB",
         "HTTP/1.1 401 Unauthorized\r\nX-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient ws(countingRandom());
        ASSERT_FALSE(ws.open(url("ws://h/ws"), {}));
        Bytes request;
        ASSERT_TRUE(ws.nextFrame(request));
        ws.receive(bytes(c.answer));
        if (c.peerEnds) {
            EXPECT_EQ(ws.next().kind, WsClientEvent::Kind::none);
            ws.peerEnded();
        }
        WsClientEvent ev = ws.next();
        ASSERT_EQ(ev.kind, WsClientEvent::Kind::ended);
        EXPECT_TRUE(ev.err);
        EXPECT_EQ(ev.httpStatus, c.status) << ev.err.text();
        Bytes after;
        ws.nextFrame(after);
        EXPECT_TRUE(after.empty()) << "nothing goes out after a refused handshake";
    }
}

TEST(WsClient, TextFramesAreMaskedWithFreshMasks) {
    Engine e;
    e.open();
    const std::string big(70000, 'x');
    EXPECT_FALSE(e.ws.sendText("{\"type\":\"hello\"}\n"));
    EXPECT_FALSE(e.ws.sendText(big));
    auto f = e.frames();
    ASSERT_EQ(f.size(), 2u);
    for (const auto& fr : f) {
        EXPECT_TRUE(fr.fin);
        EXPECT_EQ(fr.rsv, 0);
        EXPECT_EQ(fr.opcode, WsOpcode::text);
        EXPECT_TRUE(fr.masked);
    }
    EXPECT_EQ(f[0].text(), "{\"type\":\"hello\"}\n");
    EXPECT_EQ(f[1].text(), big);
    EXPECT_NE(f[0].mask, f[1].mask);
}

// Control first: the pong for the latest ping and a close overtake queued messages, but never a
// frame already handed out.
TEST(WsClient, ControlFramesOvertakeQueuedMessages) {
    struct Case {
        std::string name;
        Bytes fromServer;
        std::vector<std::string> want;  // opcode and text of what goes out, in order
    };
    const Case cases[] = {
        {"nothing", {}, {"text m1", "text m2", "text m3"}},
        {"pings",
         concat({serverFrame(WsOpcode::ping, "old"), serverFrame(WsOpcode::ping, "new")}),
         {"text m1", "pong new", "text m2", "text m3"}},
        {"a close", closeFrame(4000, "bye"), {"text m1", "close 4000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.open();
        for (const char* m : {"m1", "m2", "m3"}) ASSERT_FALSE(e.ws.sendText(m));
        Bytes out;
        ASSERT_TRUE(e.ws.nextFrame(out));  // m1 is on its way
        e.ws.receive(c.fromServer);
        std::vector<std::string> seen;
        (void)e.until(seen);
        e.sent = out;
        std::vector<std::string> got;
        for (const ClientFrame& f : e.frames()) {
            if (f.opcode == WsOpcode::close) {
                got.push_back("close " + std::to_string(f.closeCode()));
            } else {
                got.push_back((f.opcode == WsOpcode::pong ? "pong " : "text ") + f.text());
            }
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(WsClient, ServerCloseIsEchoedAndEndsTheConnection) {
    struct Case {
        Bytes close;
        Bytes echoed;  // the echo's payload
        std::string error;
    };
    const Case cases[] = {
        {closeFrame(1000, "bye"), wsClosePayload(1000, "bye"), "WebSocket closed by the server: status 1000 (bye)"},
        {closeFrame(1001, ""), wsClosePayload(1001, ""), "WebSocket closed by the server: status 1001"},
        {Bytes{0x88, 0x00}, Bytes{}, "WebSocket closed by the server without a status"},
    };
    for (const Case& c : cases) {
        Engine e;
        e.open(concat({serverFrame(WsOpcode::text, "m"), c.close, serverFrame(WsOpcode::text, "never read")}));
        std::vector<std::string> seen;
        WsClientEvent ev = e.until(seen);
        EXPECT_EQ(seen, (std::vector<std::string>{"m"}));
        ASSERT_EQ(ev.kind, WsClientEvent::Kind::ended);
        EXPECT_EQ(ev.err.text(), c.error);
        EXPECT_EQ(e.ws.next().err, ev.err) << "once ended, always ended";
        EXPECT_TRUE(e.ws.sendText("after"));
        auto f = e.frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].opcode, WsOpcode::close);
        EXPECT_TRUE(f[0].masked);
        EXPECT_EQ(f[0].payload, c.echoed);
    }
}

// A reader holding back from next() still answers the pings behind whole data frames; everything
// else stays for next(), in its order, and a ping is never answered twice.
TEST(WsClient, PingsAheadAreTakenAndTheRestStaysInOrder) {
    Bytes first = serverFrame(WsOpcode::text, "a");
    first[0] = 0x01;  // no FIN: a continuation follows
    Bytes rest = serverFrame(WsOpcode::continuation, "b");
    Bytes rsv = serverFrame(WsOpcode::text, "x");
    rsv[0] |= 0x40;
    Bytes cut = serverFrame(WsOpcode::text, "partial");
    cut.pop_back();
    struct Case {
        std::string name;
        Bytes fromServer;
        std::string pong;               // the pong queued, empty for none
        std::vector<std::string> next;  // what next() then yields, as Engine::until writes it
    };
    const Case cases[] = {
        {"pings between messages",
         concat({serverFrame(WsOpcode::text, "m1"), serverFrame(WsOpcode::ping, "p1"), serverFrame(WsOpcode::text, "m2"),
                 serverFrame(WsOpcode::pong, "q"), serverFrame(WsOpcode::ping, "p2")}),
         "p2",
         {"m1", "m2"}},
        {"a ping between fragments", concat({first, serverFrame(WsOpcode::ping, "p"), rest}), "p", {"ab"}},
        {"a 16-bit length ahead",
         concat({serverFrame(WsOpcode::text, std::string(300, 'l')), serverFrame(WsOpcode::ping, "p")}),
         "p",
         {std::string(300, 'l')}},
        {"behind a frame not whole", concat({serverFrame(WsOpcode::text, "m"), cut}), "", {"m"}},
        {"behind a close",
         concat({serverFrame(WsOpcode::text, "m"), closeFrame(1000, ""), serverFrame(WsOpcode::ping, "p")}),
         "",
         {"m"}},
        {"behind a violation",
         concat({serverFrame(WsOpcode::text, "m"), rsv, serverFrame(WsOpcode::ping, "p")}),
         "",
         {"m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.open(c.fromServer);
        EXPECT_EQ(e.ws.takePingsAhead(), !c.pong.empty());
        EXPECT_FALSE(e.ws.takePingsAhead()) << "a ping taken twice";
        auto f = e.frames();
        if (c.pong.empty()) {
            EXPECT_TRUE(f.empty());
        } else {
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].opcode, WsOpcode::pong);
            EXPECT_EQ(f[0].text(), c.pong);
        }
        std::vector<std::string> seen;
        (void)e.until(seen);
        EXPECT_EQ(seen, c.next);
    }
}

TEST(WsClient, ProtocolViolationsQueueClose1002) {
    Bytes masked = serverFrame(WsOpcode::text, "hi");
    masked[1] |= 0x80;
    Bytes rsv = serverFrame(WsOpcode::text, "hi");
    rsv[0] |= 0x40;
    Bytes unknown = serverFrame(WsOpcode::text, "hi");
    unknown[0] = 0x83;
    Bytes contNoStart = serverFrame(WsOpcode::text, "hi");
    contNoStart[0] = 0x80;
    Bytes startFragment = serverFrame(WsOpcode::text, "a");
    startFragment[0] = 0x01;
    const std::pair<std::string, Bytes> cases[] = {
        {"masked", masked},
        {"rsv1", rsv},
        {"opcode 3", unknown},
        {"continuation without start", contNoStart},
        {"new message inside fragmented one", concat({startFragment, serverFrame(WsOpcode::text, "b")})},
        {"long ping", serverFrame(WsOpcode::ping, std::string(126, 'p'))},
        {"close code 1005", closeFrame(1005, "")},
        {"close code 2999", closeFrame(2999, "")},
        {"close reason not UTF-8", closeFrame(1000, "\xFF")},
        {"top bit length", Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        Engine e;
        e.open(bad);
        WsClientEvent ev = e.ws.next();
        ASSERT_EQ(ev.kind, WsClientEvent::Kind::ended);
        EXPECT_EQ(ev.err.text().rfind("WebSocket protocol error: ", 0), 0u) << ev.err.text();
        auto f = e.frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].opcode, WsOpcode::close);
        EXPECT_EQ(f[0].closeCode(), 1002);
        EXPECT_TRUE(validUtf8(f[0].closeReason()));
    }
}

TEST(WsClient, MessageOverTheReadLimitQueuesClose1009) {
    Engine e;
    e.open();
    e.ws.setReadLimit(4096);
    Bytes first = serverFrame(WsOpcode::text, std::string(4000, 'a'));
    first[0] = 0x01;
    Bytes rest = serverFrame(WsOpcode::text, std::string(97, 'b'));
    rest[0] = 0x80;
    e.ws.receive(concat({serverFrame(WsOpcode::text, std::string(4096, 'x')), first, rest}));
    WsClientEvent ok = e.ws.next();
    ASSERT_EQ(ok.kind, WsClientEvent::Kind::message);
    EXPECT_EQ(ok.data.size(), 4096u);
    WsClientEvent ev = e.ws.next();
    ASSERT_EQ(ev.kind, WsClientEvent::Kind::ended);
    EXPECT_EQ(ev.err.text(), "read limited at 4097 bytes");
    auto f = e.frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].closeCode(), 1009);
    EXPECT_EQ(f[0].closeReason(), "read limited at 4097 bytes");
}

// Our close: nothing more goes out after it, what the server sends meanwhile is dropped, and its
// close (or the end of the stream) ends the connection.
TEST(WsClient, OurCloseAwaitsTheServersClose) {
    for (const bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses ? "the server closes" : "the stream ends");
        Engine e;
        e.open();
        ASSERT_FALSE(e.ws.sendText("queued"));
        e.ws.close(1007, "failed to unmarshal JSON");
        EXPECT_TRUE(e.ws.closing());
        EXPECT_TRUE(e.ws.sendText("late"));
        e.ws.receive(concat({serverFrame(WsOpcode::text, "in flight"), serverFrame(WsOpcode::ping, "p")}));
        if (serverCloses) {
            e.ws.receive(closeFrame(1007, "failed to unmarshal JSON"));
        } else {
            e.ws.peerEnded();
        }
        WsClientEvent ev = e.ws.next();
        ASSERT_EQ(ev.kind, WsClientEvent::Kind::ended);
        EXPECT_EQ(ev.err.text(), "WebSocket closed with status 1007");
        auto f = e.frames();
        ASSERT_EQ(f.size(), 1u) << "nothing, not even a pong, goes with our close frame";
        EXPECT_EQ(f[0].opcode, WsOpcode::close);
        EXPECT_EQ(f[0].closeCode(), 1007);
    }
}

TEST(WsClient, AStreamThatEndsWithoutACloseFrame) {
    Engine e;
    e.open(serverFrame(WsOpcode::text, "last"));
    e.ws.peerEnded();
    std::vector<std::string> seen;
    WsClientEvent ev = e.until(seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"last"})) << "what came before the end is read first";
    ASSERT_EQ(ev.kind, WsClientEvent::Kind::ended);
    EXPECT_EQ(ev.err.text(), "WebSocket connection ended without a close frame");
    EXPECT_TRUE(e.frames().empty());
}

}  // namespace
}  // namespace vrel
