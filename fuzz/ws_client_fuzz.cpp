// The WebSocket client engine on arbitrary server bytes after an accepted handshake: the first
// bytes pick a read limit and a chunking. Whatever comes, the engine ends at most once and for
// good, hands over no message over the limit, and what it gives to send stays whole client frames
// with nothing after a close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "wire/base64.h"
#include "wire/ws_client.h"
#include "wire/ws_handshake.h"

namespace {

void zeros(std::span<std::uint8_t> out) {
    for (auto& b : out) b = 0;
}

// Frames the client gave to send: false when they do not parse whole or a frame follows a close.
bool wholeFrames(const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    bool closed = false;
    while (i < b.size()) {
        if (closed || b.size() - i < 6 || !(b[i + 1] & 0x80)) return false;
        const std::uint8_t op = b[i] & 0x0F;
        std::uint64_t len = b[i + 1] & 0x7F;
        i += 2;
        const int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (b.size() - i < std::size_t(extra) + 4) return false;
        if (extra) {
            len = 0;
            for (int k = 0; k < extra; ++k) len = len << 8 | b[i++];
        }
        i += 4;
        if (b.size() - i < len) return false;
        i += len;
        closed = op == 0x8;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = 16 + std::size_t(data[0]) * 32;
    std::uint32_t seed = data[1];
    data += 2;
    size -= 2;

    vrel::WsClient ws(zeros);
    vrel::WsUrl url;
    url.host = "h";
    url.port = 80;
    url.resource = "/ws";
    if (ws.open(url, {})) std::abort();
    std::vector<std::uint8_t> out;
    if (!ws.nextFrame(out)) std::abort();
    out.clear();
    ws.setReadLimit(limit);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        vrel::wsAcceptFor("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n\r\n";
    ws.receive(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    if (ws.next().kind != vrel::WsClientEvent::Kind::opened) std::abort();

    bool ended = false;
    std::size_t pos = 0;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(size - pos, 1 + (seed >> 16) % 64);
        ws.receive(std::span(data + pos, n));
        pos += n;
        for (vrel::WsClientEvent ev = ws.next(); ev.kind != vrel::WsClientEvent::Kind::none; ev = ws.next()) {
            if (ev.kind == vrel::WsClientEvent::Kind::message && ev.data.size() > limit) std::abort();
            if (ev.kind == vrel::WsClientEvent::Kind::ended) {
                if (!ev.err) std::abort();
                ended = true;
                break;
            }
            if (ended) std::abort();
            (void)ws.sendText("echo");
        }
        while (ws.nextFrame(out)) {
        }
    }
    ws.peerEnded();
    if (ws.next().kind != vrel::WsClientEvent::Kind::ended) std::abort();
    while (ws.nextFrame(out)) {
    }
    if (!wholeFrames(out)) std::abort();
    return 0;
}
