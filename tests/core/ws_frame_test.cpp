#include "wire/ws_frame.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"
#include "ws_test_pipe.h"

namespace vrel {
namespace {

using wstest::Bytes;
using wstest::bytes;
using wstest::closeFrame;
using wstest::concat;
using wstest::serverFrame;

Bytes raw(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(std::uint8_t(b));
    return out;
}

// A frame with chosen first byte (FIN, RSV, opcode) and payload, unmasked.
Bytes frame(std::uint8_t b0, std::string_view payload) {
    Bytes f = serverFrame(WsOpcode::text, payload);
    f[0] = b0;
    return f;
}

std::string describe(const WsEvent& e) {
    switch (e.kind) {
        case WsEvent::Kind::message:
            return (e.opcode == WsOpcode::text ? "text:" : "binary:") + std::string(e.payload.begin(), e.payload.end());
        case WsEvent::Kind::ping: return "ping:" + std::string(e.payload.begin(), e.payload.end());
        case WsEvent::Kind::pong: return "pong:" + std::string(e.payload.begin(), e.payload.end());
        case WsEvent::Kind::close: return e.hasCode ? "close:" + std::to_string(e.code) + ":" + e.reason : "close";
        case WsEvent::Kind::fail: return "fail:" + std::to_string(e.code) + ":" + e.reason;
        case WsEvent::Kind::none: return "none";
    }
    return "?";
}

// Feeds `in` in chunks of the sizes `nextSize` picks and collects every event.
template <class NextSize>
std::vector<std::string> decodeAll(const Bytes& in, std::size_t limit, NextSize nextSize) {
    WsDecoder d(limit);
    std::vector<std::string> events;
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t end = std::min(in.size(), pos + nextSize());
        std::span<const std::uint8_t> chunk(in.data() + pos, end - pos);
        while (!chunk.empty()) {
            WsEvent e;
            std::size_t used = d.feed(chunk, e);
            chunk = chunk.subspan(used);
            if (e.kind != WsEvent::Kind::none) events.push_back(describe(e));
            if (e.kind == WsEvent::Kind::fail || e.kind == WsEvent::Kind::close) return events;
            if (used == 0) break;
        }
        pos = end;
    }
    return events;
}

std::vector<std::string> decodeWhole(const Bytes& in, std::size_t limit = WsDecoder::noLimit) {
    return decodeAll(in, limit, [&] { return in.size(); });
}

TEST(WsFrameDecoder, SameEventsInEveryChunking) {
    std::string mid(300, 'm');           // 16-bit length
    std::string big(70000, 'b');         // 64-bit length
    Bytes first = frame(0x01, "frag-");  // text, not FIN
    Bytes cont = frame(0x00, "ment");    // continuation, not FIN
    Bytes last = frame(0x80, "ed");      // continuation, FIN
    Bytes stream = concat({serverFrame(WsOpcode::text, "short"), serverFrame(WsOpcode::binary, mid),
                           serverFrame(WsOpcode::text, big), first, serverFrame(WsOpcode::ping, "p1"), cont,
                           serverFrame(WsOpcode::pong, "p2"), last, serverFrame(WsOpcode::text, ""),
                           closeFrame(1000, "bye")});
    std::vector<std::string> want{"text:short", "binary:" + mid,    "text:" + big, "ping:p1",
                                  "pong:p2",    "text:frag-mented", "text:",       "close:1000:bye"};

    EXPECT_EQ(decodeWhole(stream), want);
    EXPECT_EQ(decodeAll(stream, WsDecoder::noLimit, [] { return std::size_t(1); }), want);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::size_t> size(1, 700);
        EXPECT_EQ(decodeAll(stream, WsDecoder::noLimit, [&] { return size(rng); }), want) << "seed " << seed;
    }
}

TEST(WsFrameDecoder, ProtocolViolationsFailWith1002) {
    struct Case {
        std::string name;
        Bytes in;
    };
    Bytes masked = serverFrame(WsOpcode::text, "hi");
    masked[1] |= 0x80;
    Bytes topBit = raw({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1});
    std::vector<Case> cases{
        {"rsv1", frame(0xC1, "x")},
        {"rsv2", frame(0xA1, "x")},
        {"rsv3", frame(0x91, "x")},
        {"opcode 3", frame(0x83, "x")},
        {"opcode 7", frame(0x87, "x")},
        {"opcode 11", frame(0x8B, "x")},
        {"opcode 15", frame(0x8F, "x")},
        {"masked server frame", masked},
        {"64-bit length with top bit", topBit},
        {"continuation without start", frame(0x80, "x")},
        {"new text inside fragmented message", concat({frame(0x01, "a"), frame(0x81, "b")})},
        {"new binary inside fragmented message", concat({frame(0x02, "a"), frame(0x82, "b")})},
        {"fragmented ping", frame(0x09, "x")},
        {"fragmented close", frame(0x08, "")},
        {"ping of 126 bytes", serverFrame(WsOpcode::ping, std::string(126, 'p'))},
        {"close of 126 bytes", concat({raw({0x88, 126, 0, 126, 0x03, 0xE8}), bytes(std::string(124, 'r'))})},
        {"close payload of one byte", raw({0x88, 1, 0x03})},
        {"close reason not UTF-8", concat({raw({0x88, 4, 0x03, 0xE8}), raw({0xC3, 0x28})})},
        {"close reason overlong UTF-8", concat({raw({0x88, 4, 0x03, 0xE8}), raw({0xC0, 0xAF})})},
    };
    for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535}) {
        Bytes f = raw({0x88, 2, code >> 8, code & 0xFF});
        cases.push_back({"close code " + std::to_string(code), f});
    }
    for (const auto& c : cases) {
        std::vector<std::string> got = decodeAll(c.in, WsDecoder::noLimit, [] { return std::size_t(1); });
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.back().rfind("fail:1002:", 0), 0u) << c.name << ": " << got.back();
        EXPECT_EQ(decodeWhole(c.in), got) << c.name;
    }
}

TEST(WsFrameDecoder, ValidCloseFrames) {
    struct Case {
        Bytes in;
        std::string want;
    };
    std::vector<Case> cases{
        {raw({0x88, 0}), "close"},
        {closeFrame(1000, ""), "close:1000:"},
        {closeFrame(1001, "going away"), "close:1001:going away"},
        {closeFrame(1003, ""), "close:1003:"},
        {closeFrame(1007,
                    "b\xC3\xA4"
                    "d"),
         "close:1007:b\xC3\xA4"
         "d"},
        {closeFrame(1014, ""), "close:1014:"},
        {closeFrame(3000, ""), "close:3000:"},
        {closeFrame(4999, "app"), "close:4999:app"},
        {closeFrame(1000, std::string(123, 'r')), "close:1000:" + std::string(123, 'r')},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeWhole(c.in), std::vector<std::string>{c.want});
}

TEST(WsFrameDecoder, ReadLimitCountsTheWholeMessage) {
    const std::size_t limit = 4096;
    std::string exact(limit, 'x');
    EXPECT_EQ(decodeWhole(serverFrame(WsOpcode::text, exact), limit), std::vector<std::string>{"text:" + exact});

    std::string tooBig(limit + 1, 'x');
    std::vector<std::string> over{"fail:1009:read limited at 4097 bytes"};
    EXPECT_EQ(decodeWhole(serverFrame(WsOpcode::binary, tooBig), limit), over);

    // Fragments that are each small but together one byte over.
    Bytes parts = concat({frame(0x01, std::string(2048, 'a')), frame(0x00, std::string(2048, 'b')), frame(0x80, "c")});
    EXPECT_EQ(decodeWhole(parts, limit), over);
    // Exactly the limit in fragments is fine, and the count starts afresh for the next message.
    Bytes fits = concat({frame(0x01, std::string(4000, 'a')), serverFrame(WsOpcode::ping, "p"),
                         frame(0x80, std::string(96, 'b')), serverFrame(WsOpcode::text, exact)});
    EXPECT_EQ(
        decodeWhole(fits, limit),
        (std::vector<std::string>{"ping:p", "text:" + std::string(4000, 'a') + std::string(96, 'b'), "text:" + exact}));

    // A huge declared length fails at the header, before any payload arrives.
    Bytes huge = raw({0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(decodeWhole(huge, limit), over);
    EXPECT_EQ(decodeWhole(huge, 16), std::vector<std::string>{"fail:1009:read limited at 17 bytes"});
}

TEST(WsFrameDecoder, NothingIsConsumedAfterCloseOrFailure) {
    WsDecoder d;
    Bytes in = concat({closeFrame(1000, ""), serverFrame(WsOpcode::text, "after")});
    WsEvent e;
    std::size_t used = d.feed(in, e);
    EXPECT_EQ(e.kind, WsEvent::Kind::close);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(d.feed(std::span(in).subspan(used), e), 0u);
    EXPECT_EQ(e.kind, WsEvent::Kind::none);
}

TEST(WsFrameEncoder, LengthsAndMasking) {
    WsMask mask{0x11, 0x22, 0x33, 0x44};
    struct Case {
        std::size_t n;
        Bytes head;
    };
    std::vector<Case> cases{
        {0, raw({0x81, 0x80})},
        {125, raw({0x81, 0x80 | 125})},
        {126, raw({0x81, 0x80 | 126, 0, 126})},
        {65535, raw({0x81, 0x80 | 126, 0xFF, 0xFF})},
        {65536, raw({0x81, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        Bytes payload(c.n, 0xA5);
        Bytes f = encodeWsFrame(WsOpcode::text, payload, mask);
        ASSERT_EQ(f.size(), c.head.size() + 4 + c.n);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), f.begin())) << c.n;
        auto parsed = wstest::parseClientFrames(f);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->at(0).mask, mask);
        EXPECT_EQ(parsed->at(0).payload, payload);
    }
}

TEST(WsClosePayload, CutsLongReasonsAtCharacterBoundary) {
    std::string reason;
    for (int i = 0; i < 70; ++i) reason += "\xC3\xA4";  // 140 bytes of two-byte characters
    Bytes p = wsClosePayload(1000, reason);
    EXPECT_LE(p.size(), 125u);
    EXPECT_TRUE(validUtf8(std::string(p.begin() + 2, p.end())));
    EXPECT_EQ(p.size(), 2u + 122u);
}

}  // namespace
}  // namespace vrel
