// SHA-1, only for the WebSocket handshake's Sec-WebSocket-Accept (not for anything secret).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vrel {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);

}  // namespace vrel
