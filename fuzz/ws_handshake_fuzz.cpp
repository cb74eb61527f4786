// The handshake-answer parser on arbitrary bytes, fed whole and in chunks: the same verdict, the
// same status and the same split between header and frame bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wire/ws_handshake.h"

namespace {

struct Verdict {
    bool done, ok;
    int status;
    std::size_t used;
    bool operator==(const Verdict&) const = default;
};

Verdict run(std::span<const std::uint8_t> in, std::uint32_t seed) {
    // A small header cap so that the overflow path is reached too.
    vrel::WsAnswerParser p("dGhlIHNhbXBsZSBub25jZQ==", 2048);
    std::size_t used = 0;
    while (!p.done() && used < in.size()) {
        std::size_t n = in.size() - used;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed >> 16) % 32);
        }
        std::size_t took = p.feed(in.subspan(used, n));
        if (took > n || (took < n && !p.done())) std::abort();
        used += took;
    }
    return {p.done(), p.done() && !p.err(), p.status(), used};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint32_t seed = data[0] | 1u;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    if (!(run(in, 0) == run(in, seed))) std::abort();
    return 0;
}
