// Standard base64 (RFC 4648, with padding) for the WebSocket key and accept values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

std::string base64Encode(std::span<const std::uint8_t> data);
// Nothing for text that is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace vrel
