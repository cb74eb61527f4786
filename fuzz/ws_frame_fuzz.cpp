// The frame decoder on arbitrary bytes: the first bytes pick a read limit and a chunking; the same
// input fed whole and in chunks must give the same events, and no event may break the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/ws_frame.h"

namespace {

std::vector<std::string> run(const std::uint8_t* data, std::size_t size, std::size_t limit, std::uint32_t seed) {
    vrel::WsDecoder d(limit);
    std::vector<std::string> events;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t n = size - pos;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
        }
        std::span<const std::uint8_t> chunk(data + pos, n);
        while (!chunk.empty()) {
            vrel::WsEvent e;
            std::size_t used = d.feed(chunk, e);
            if (used > chunk.size()) std::abort();
            chunk = chunk.subspan(used);
            if (e.kind == vrel::WsEvent::Kind::message && e.payload.size() > limit) std::abort();
            if (e.kind == vrel::WsEvent::Kind::ping && e.payload.size() > 125) std::abort();
            if (e.kind != vrel::WsEvent::Kind::none) {
                events.push_back(std::to_string(int(e.kind)) + ":" + std::to_string(e.code) + ":" + e.reason + ":" +
                                 std::string(e.payload.begin(), e.payload.end()));
            }
            if (used == 0) break;
        }
        pos += n;
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::size_t limit = std::size_t(data[0]) << 8 | data[1];
    std::uint32_t seed = data[2] | 1u;
    data += 3;
    size -= 3;
    if (run(data, size, limit, 0) != run(data, size, limit, seed)) std::abort();
    return 0;
}
