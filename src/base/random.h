// Randomness for WebSocket keys and masks: the system's CSPRNG in production, a fixed source in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vrel {

using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Fills `out` from the operating system's cryptographic generator (getrandom natively,
// BCryptGenRandom on Windows): random_posix.cpp and random_win.cpp beside this header.
void systemRandom(std::span<std::uint8_t> out);

}  // namespace vrel
