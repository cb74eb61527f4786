#include "wire/ws_handshake.h"

#include <gtest/gtest.h>

#include "wire/url.h"
#include "ws_test_pipe.h"

namespace vrel {
namespace {

TEST(WsAccept, MatchesTheRfcExample) {
    EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsRequest, ExactBytesAndHeaderInjection) {
    WsUrl url = parseWsUrl("wss://example.com:8443/base/ws?a=1").value;
    Result<std::string> r = buildWsRequest(url, "AAECAwQFBgcICQoLDA0ODw==", {{"Authorization", "Bearer tok"}});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value,
              "GET /base/ws?a=1 HTTP/1.1\r\n"
              "Host: example.com:8443\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Authorization: Bearer tok\r\n"
              "\r\n");

    for (auto h : std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer x\r\nX-Evil: 1"},
                                                                   {"Authorization", "a\nb"},
                                                                   {"Authorization", std::string("a\0b", 3)},
                                                                   {"Bad Name", "v"},
                                                                   {"", "v"},
                                                                   {"X:Y", "v"}}) {
        Result<std::string> bad = buildWsRequest(url, "k", {h});
        EXPECT_TRUE(bad.err) << h.first;
        // A secret in a header value never reaches the error text.
        EXPECT_EQ(bad.err.text().find("Bearer"), std::string::npos);
    }
}

struct AnswerCase {
    std::string name;
    std::string answer;
    bool ok;
    int status;
};

std::vector<AnswerCase> answerCases() {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    const std::string up = "HTTP/1.1 101 Switching Protocols\r\n";
    return {
        {"good", up + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", true, 101},
        {"letter case and token lists",
         up + "upgrade: WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\nsec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         true, 101},
        {"connection split over two lines",
         up + "Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n" + accept + "\r\n", true, 101},
        {"bare line feeds",
         "HTTP/1.1 101 OK\nUpgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n\n",
         true, 101},
        {"other headers and no reason phrase",
         "HTTP/1.1 101\r\nServer: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Date: now\r\n\r\n",
         true, 101},
        {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, 401},
        {"302", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", false, 302},
        {"200 with upgrade headers",
         "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", false, 200},
        {"missing Upgrade", up + "Connection: Upgrade\r\n" + accept + "\r\n", false, 101},
        {"wrong Upgrade", up + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n", false, 101},
        {"missing Connection", up + "Upgrade: websocket\r\n" + accept + "\r\n", false, 101},
        {"Connection without upgrade token", up + "Upgrade: websocket\r\nConnection: upgraded\r\n" + accept + "\r\n",
         false, 101},
        {"missing accept", up + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false, 101},
        {"wrong accept",
         up + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n\r\n",
         false, 101},
        {"two accepts", up + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + accept + "\r\n", false, 101},
        {"subprotocol",
         up + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n", false,
         101},
        {"extension",
         up + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept +
             "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         false, 101},
        {"malformed header line", up + "Upgrade websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", false, 101},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0},
        {"garbled status", "HTTP/1.1 1O1 Switching\r\n\r\n", false, 0},
        {"status below 100", "HTTP/1.1 099 Early\r\n\r\n", false, 0},
        {"oversize header", up + "X-Pad: " + std::string(20000, 'p') + "\r\n\r\n", false, 0},
        {"oversize 401", "HTTP/1.1 401 Unauthorized\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", false, 0},
        {"401 just within the limit", "HTTP/1.1 401 Unauthorized\r\nX-Pad: " + std::string(16000, 'p') + "\r\n\r\n",
         false, 401},
    };
}

TEST(WsAnswerParser, Verdicts) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    for (const auto& c : answerCases()) {
        // Whole, then one byte at a time: the same verdict, and nothing past the header is taken.
        for (std::size_t chunk : {std::size_t(1 << 20), std::size_t(1)}) {
            WsAnswerParser p(key);
            std::string in = c.answer + "\x81\x02hi";
            std::size_t used = 0;
            while (!p.done() && used < in.size()) {
                std::size_t n = std::min(chunk, in.size() - used);
                used += p.feed(wstest::bytes(std::string_view(in).substr(used, n)));
            }
            ASSERT_TRUE(p.done()) << c.name;
            EXPECT_EQ(!p.err(), c.ok) << c.name << ": " << p.err().text();
            EXPECT_EQ(p.status(), c.status) << c.name;
            if (c.ok) {
                EXPECT_EQ(used, c.answer.size()) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace vrel
