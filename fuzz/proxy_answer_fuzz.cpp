// The proxy's answer to CONNECT on arbitrary bytes, read as the tunnel reads it (the bytes so far,
// growing in chunks): the first verdict that is not "incomplete" is the one the whole input gives,
// a complete head lies within the input and the size bound, and its status line is printable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/connect_tunnel.h"

using vrel::proxy::ConnectAnswer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint32_t seed = data[0] | 1u;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    ConnectAnswer whole = vrel::proxy::parseConnectAnswer(in);
    if (whole.state == ConnectAnswer::State::complete) {
        if (whole.headLength > in.size() || whole.headLength > vrel::proxy::maxAnswerHead) std::abort();
        if (whole.status < 0 || whole.status > 999) std::abort();
        for (char c : whole.statusLine) {
            if (c < 0x20 || c > 0x7e) std::abort();
        }
    }
    std::size_t have = 0;
    while (have < in.size()) {
        seed = seed * 1103515245u + 12345u;
        have = std::min(in.size(), have + 1 + (seed >> 16) % 64);
        ConnectAnswer part = vrel::proxy::parseConnectAnswer(in.substr(0, have));
        if (part.state == ConnectAnswer::State::incomplete) continue;
        if (part.state != whole.state || part.status != whole.status || part.headLength != whole.headLength) {
            std::abort();
        }
        break;
    }
    return 0;
}
