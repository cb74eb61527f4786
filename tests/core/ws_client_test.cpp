#include "core/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ws_test_pipe.h"

namespace vrel {
namespace {

using namespace std::chrono_literals;
using namespace wstest;

// The server side of one connection: bytes it will send, and what the client wrote back.
struct Server {
    Pipe pipe;
    std::size_t writePiece = 0;
    std::string dialedHost;
    std::uint16_t dialedPort = 0;
    Security dialedSecurity = Security::plain;
    int dials = 0;

    DialOptions options() {
        DialOptions o;
        o.random = countingRandom();
        o.dialer = [this](const std::string& host, std::uint16_t port, Security sec,
                          std::stop_token) -> Result<StreamPtr> {
            ++dials;
            dialedHost = host;
            dialedPort = port;
            dialedSecurity = sec;
            return {std::make_unique<PipeStream>(pipe, writePiece), {}};
        };
        return o;
    }
    void send(const Bytes& b) { pipe.toClient->put(b); }
    void acceptHandshake() { send(bytes(goodAnswer(countingKey))); }

    // Everything the client wrote until it dropped the connection: the request, then its frames.
    std::pair<std::string, std::vector<ClientFrame>> written() {
        Bytes all = drain(*pipe.toServer);
        std::string text(all.begin(), all.end());
        std::size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) return {text, {}};
        auto frames = parseClientFrames(Bytes(all.begin() + std::ptrdiff_t(end + 4), all.end()));
        EXPECT_TRUE(frames) << "client frames end mid-frame";
        return {text.substr(0, end + 4), frames.value_or(std::vector<ClientFrame>{})};
    }
    std::vector<ClientFrame> frames() { return written().second; }
};

std::unique_ptr<WsConn> connect(Server& s, std::string_view url = "ws://example.com/ws", DialOptions opts = {},
                                std::stop_token st = {}) {
    s.acceptHandshake();
    WsDialResult r = wsDial(st, url, std::move(opts));
    EXPECT_FALSE(r.error.err) << r.error.err.text();
    return std::move(r.conn);
}

std::string text(const WsMessage& m) { return std::string(m.data.begin(), m.data.end()); }

void expectCloseFrame(const ClientFrame& f, std::uint16_t code, std::string_view reason) {
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.rsv, 0);
    EXPECT_EQ(f.opcode, WsOpcode::close);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.closeCode(), code);
    EXPECT_EQ(f.closeReason(), reason);
}

TEST(WsClient, HandshakeRequestAndBytesAfterTheAnswer) {
    Server s;
    DialOptions o = s.options();
    o.headers = {{"Authorization", "Bearer t0ken"}};
    // The first frame arrives in the same chunk as the answer's header.
    s.send(concat({bytes(goodAnswer(countingKey)), serverFrame(WsOpcode::text, "first")}));
    WsDialResult r = wsDial({}, "ws://example.com:8080/base/ws", o);
    ASSERT_FALSE(r.error.err) << r.error.err.text();
    EXPECT_EQ(s.dialedHost, "example.com");
    EXPECT_EQ(s.dialedPort, 8080);
    EXPECT_EQ(s.dialedSecurity, Security::plain);

    Result<WsMessage> m = r.conn->read();
    ASSERT_FALSE(m.err) << m.err.text();
    EXPECT_EQ(m.value.opcode, WsOpcode::text);
    EXPECT_EQ(text(m.value), "first");
    r.conn->closeNow();
    EXPECT_EQ(s.written().first,
              "GET /base/ws HTTP/1.1\r\nHost: example.com:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\nSec-WebSocket-Version: 13\r\n"
              "Authorization: Bearer t0ken\r\n\r\n");
}

TEST(WsClient, WssDialsTlsOnPort443) {
    Server s;
    auto c = connect(s, "wss://example.com/ws", s.options());
    ASSERT_TRUE(c);
    EXPECT_EQ(s.dialedSecurity, Security::tls);
    EXPECT_EQ(s.dialedPort, 443);
}

TEST(WsClient, DialErrorsCarryTheHttpStatus) {
    struct Case {
        std::string name, url, answer;
        int status;
    };
    std::vector<Case> cases{
        {"401", "ws://h/ws", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401},
        {"302", "ws://h/ws", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n", 302},
        {"wrong accept", "ws://h/ws",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n", 101},
        {"connection ends mid-answer", "ws://h/ws", "HTTP/1.1 101 Switching", 0},
        {"401 cut short", "ws://h/ws", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n", 0},
        {"401 with a header past 16 KiB", "ws://h/ws",
         "HTTP/1.1 401 Unauthorized\r\nX-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\n", 0},
        {"not a ws scheme", "wshttps://h/ws", "", 0},
    };
    for (const auto& c : cases) {
        Server s;
        s.send(bytes(c.answer));
        s.pipe.toClient->close();
        WsDialResult r = wsDial({}, c.url, s.options());
        EXPECT_FALSE(r.conn) << c.name;
        EXPECT_TRUE(r.error.err) << c.name;
        EXPECT_EQ(r.error.httpStatus, c.status) << c.name << ": " << r.error.err.text();
    }

    DialOptions o;
    Error refused("connection refused");
    o.dialer = [&](const std::string&, std::uint16_t, Security, std::stop_token) -> Result<StreamPtr> {
        return {nullptr, refused};
    };
    WsDialResult r = wsDial({}, "ws://h/ws", o);
    EXPECT_EQ(r.error.err, refused);
    EXPECT_EQ(r.error.httpStatus, 0);
}

TEST(WsClient, WritesOneMaskedTextFrameWithFreshMasks) {
    Server s;
    auto c = connect(s, "ws://h/ws", s.options());
    ASSERT_TRUE(c);
    std::string big(70000, 'x');
    EXPECT_FALSE(c->writeText("{\"type\":\"hello\",\"agentVersion\":\"0.1.0\"}\n"));
    EXPECT_FALSE(c->writeText(big));
    c->closeNow();
    EXPECT_TRUE(c->writeText("late")) << "a write after closeNow must fail";
    auto f = s.frames();
    ASSERT_EQ(f.size(), 2u);
    for (const auto& fr : f) {
        EXPECT_TRUE(fr.fin);
        EXPECT_EQ(fr.rsv, 0);
        EXPECT_EQ(fr.opcode, WsOpcode::text);
        EXPECT_TRUE(fr.masked);
    }
    EXPECT_EQ(f[0].text(), "{\"type\":\"hello\",\"agentVersion\":\"0.1.0\"}\n");
    EXPECT_EQ(f[1].text(), big);
    EXPECT_NE(f[0].mask, f[1].mask);
}

TEST(WsClient, PingsArePongedUnlessRefused) {
    Server s;
    DialOptions o = s.options();
    std::vector<std::string> seen;
    o.onPing = [&](std::span<const std::uint8_t> p) {
        seen.emplace_back(p.begin(), p.end());
        return seen.back() != "no";
    };
    auto c = connect(s, "ws://h/ws", o);
    ASSERT_TRUE(c);
    std::string p125(125, 'p');
    s.send(concat({serverFrame(WsOpcode::ping, "a"), serverFrame(WsOpcode::ping, ""), serverFrame(WsOpcode::pong, "x"),
                   serverFrame(WsOpcode::ping, "no"), serverFrame(WsOpcode::ping, p125),
                   serverFrame(WsOpcode::binary, "data")}));
    Result<WsMessage> m = c->read();
    ASSERT_FALSE(m.err) << m.err.text();
    EXPECT_EQ(m.value.opcode, WsOpcode::binary);
    EXPECT_EQ(text(m.value), "data");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "no", p125}));
    c->closeNow();

    auto f = s.frames();
    ASSERT_EQ(f.size(), 3u);
    std::vector<std::string> pongs;
    for (const auto& fr : f) {
        EXPECT_EQ(fr.opcode, WsOpcode::pong);
        EXPECT_TRUE(fr.masked);
        EXPECT_TRUE(fr.fin);
        pongs.push_back(fr.text());
    }
    EXPECT_EQ(pongs, (std::vector<std::string>{"a", "", p125}));
}

TEST(WsClient, ServerCloseIsEchoedAndEndsTheRead) {
    struct Case {
        Bytes close;
        Bytes echoed;  // the echo's payload
        std::string inError;
    };
    std::vector<Case> cases{
        {closeFrame(1000, "bye"), wsClosePayload(1000, "bye"), "1000"},
        {closeFrame(1001, ""), wsClosePayload(1001, ""), "1001"},
        {closeFrame(4001, "token revoked"), wsClosePayload(4001, "token revoked"), "4001"},
        {Bytes{0x88, 0x00}, Bytes{}, "closed"},
    };
    for (const auto& cs : cases) {
        Server s;
        auto c = connect(s, "ws://h/ws", s.options());
        ASSERT_TRUE(c);
        s.send(concat({serverFrame(WsOpcode::text, "m"), cs.close, serverFrame(WsOpcode::text, "never read")}));
        ASSERT_FALSE(c->read().err);
        Result<WsMessage> r = c->read();
        ASSERT_TRUE(r.err);
        EXPECT_NE(r.err.text().find(cs.inError), std::string::npos) << r.err.text();
        EXPECT_EQ(c->read().err, r.err) << "later reads repeat the error";
        auto f = s.frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].opcode, WsOpcode::close);
        EXPECT_TRUE(f[0].masked);
        EXPECT_EQ(f[0].payload, cs.echoed);
        EXPECT_TRUE(c->writeText("after")) << "the connection is dropped";
    }
}

TEST(WsClient, ProtocolViolationsSendClose1002AndDrop) {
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
    std::vector<std::pair<std::string, Bytes>> cases{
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
        Server s;
        auto c = connect(s, "ws://h/ws", s.options());
        ASSERT_TRUE(c);
        s.send(bad);
        Result<WsMessage> r = c->read();
        EXPECT_TRUE(r.err) << name;
        auto f = s.frames();
        ASSERT_EQ(f.size(), 1u) << name;
        EXPECT_EQ(f[0].opcode, WsOpcode::close) << name;
        EXPECT_TRUE(f[0].masked) << name;
        EXPECT_EQ(f[0].closeCode(), 1002) << name;
        EXPECT_TRUE(validUtf8(f[0].closeReason())) << name;
    }
}

TEST(WsClient, MessageOverTheReadLimitSendsClose1009) {
    Server s;
    auto c = connect(s, "ws://h/ws", s.options());
    ASSERT_TRUE(c);
    c->setReadLimit(4096);
    Bytes first = serverFrame(WsOpcode::text, std::string(4000, 'a'));
    first[0] = 0x01;
    Bytes rest = serverFrame(WsOpcode::text, std::string(97, 'b'));
    rest[0] = 0x80;
    s.send(concat({serverFrame(WsOpcode::text, std::string(4096, 'x')), first, rest}));
    Result<WsMessage> ok = c->read();
    ASSERT_FALSE(ok.err) << ok.err.text();
    EXPECT_EQ(ok.value.data.size(), 4096u);
    Result<WsMessage> r = c->read();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "read limited at 4097 bytes");
    auto f = s.frames();
    ASSERT_EQ(f.size(), 1u);
    expectCloseFrame(f[0], 1009, "read limited at 4097 bytes");
}

TEST(WsClient, CloseWithAwaitsTheServersClose) {
    {
        // The server answers the close: closeWith returns on its close frame, whatever came first.
        Server s;
        DialOptions o = s.options();
        o.closeTimeout = 1h;
        auto c = connect(s, "ws://h/ws", o);
        ASSERT_TRUE(c);
        s.send(concat({serverFrame(WsOpcode::text, "in flight"), serverFrame(WsOpcode::ping, "p"),
                       closeFrame(1007, "failed to unmarshal JSON")}));
        auto done = std::async(std::launch::async, [&] { c->closeWith(1007, "failed to unmarshal JSON"); });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        auto f = s.frames();
        ASSERT_EQ(f.size(), 1u) << "nothing, not even a pong, follows our close frame";
        expectCloseFrame(f[0], 1007, "failed to unmarshal JSON");
        EXPECT_TRUE(c->read().err);
    }
    {
        // A silent server: the connection is dropped when the wait runs out.
        Server s;
        DialOptions o = s.options();
        o.closeTimeout = 50ms;
        auto c = connect(s, "ws://h/ws", o);
        ASSERT_TRUE(c);
        auto done = std::async(std::launch::async, [&] { c->closeWith(1007, "failed to unmarshal JSON"); });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(s.pipe.toServer->closed()) << "dropped after the wait";
        auto f = s.frames();
        ASSERT_EQ(f.size(), 1u);
        expectCloseFrame(f[0], 1007, "failed to unmarshal JSON");
    }
}

TEST(WsClient, WriterFramesAndPongsNeverInterleave) {
    Server s;
    s.writePiece = 7;
    auto c = connect(s, "ws://h/ws", s.options());
    ASSERT_TRUE(c);
    const int count = 200;
    Bytes pings;
    for (int i = 0; i < count; ++i) {
        Bytes p = serverFrame(WsOpcode::ping, "ping " + std::to_string(i));
        pings.insert(pings.end(), p.begin(), p.end());
    }
    s.send(concat({pings, serverFrame(WsOpcode::text, "end")}));
    std::jthread writer([&] {
        for (int i = 0; i < count; ++i) ASSERT_FALSE(c->writeText("message " + std::to_string(i) + std::string(i * 3, '.')));
    });
    Result<WsMessage> m = c->read();
    ASSERT_FALSE(m.err) << m.err.text();
    writer.join();
    c->closeNow();

    int texts = 0, pongs = 0;
    for (const auto& fr : s.frames()) {
        ASSERT_TRUE(fr.masked);
        if (fr.opcode == WsOpcode::text) {
            EXPECT_EQ(fr.text(), "message " + std::to_string(texts) + std::string(texts * 3, '.'));
            ++texts;
        } else {
            ASSERT_EQ(fr.opcode, WsOpcode::pong);
            EXPECT_EQ(fr.text(), "ping " + std::to_string(pongs));
            ++pongs;
        }
    }
    EXPECT_EQ(texts, count);
    EXPECT_EQ(pongs, count);
}

TEST(WsClient, StopRequestAbortsABlockedReadOrHandshake) {
    {
        // The session's token, handed to the dial, governs the connection's life.
        Server s;
        std::stop_source stop;
        auto c = connect(s, "ws://h/ws", s.options(), stop.get_token());
        ASSERT_TRUE(c);
        auto pending = std::async(std::launch::async, [&] { return c->read(); });
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "the read must block first";
        stop.request_stop();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(pending.get().err);
        EXPECT_TRUE(c->writeText("x"));
    }
    {
        // A token given to the read alone.
        Server s;
        auto c = connect(s, "ws://h/ws", s.options());
        ASSERT_TRUE(c);
        std::stop_source stop;
        auto pending = std::async(std::launch::async, [&] { return c->read(stop.get_token()); });
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
        stop.request_stop();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        Result<WsMessage> r = pending.get();
        ASSERT_TRUE(r.err);
        EXPECT_NE(r.err.text().find("cancel"), std::string::npos) << r.err.text();
    }
    {
        // A server that accepts the connection and never answers the handshake.
        Server s;
        std::stop_source stop;
        DialOptions o = s.options();
        auto pending = std::async(std::launch::async, [&] { return wsDial(stop.get_token(), "ws://h/ws", o); });
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
        stop.request_stop();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        WsDialResult r = pending.get();
        EXPECT_FALSE(r.conn);
        EXPECT_NE(r.error.err.text().find("cancel"), std::string::npos) << r.error.err.text();
        EXPECT_EQ(r.error.httpStatus, 0);
    }
    {
        // Closing from another thread ends a blocked read too.
        Server s;
        auto c = connect(s, "ws://h/ws", s.options());
        ASSERT_TRUE(c);
        auto pending = std::async(std::launch::async, [&] { return c->read(); });
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
        c->closeNow();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(pending.get().err);
        EXPECT_TRUE(s.frames().empty()) << "closeNow sends no close frame";
    }
}

}  // namespace
}  // namespace vrel
