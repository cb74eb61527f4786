// The chime: a two-note sound synthesised in memory as a 16-bit mono PCM WAV image.
#pragma once

#include <cstdint>
#include <vector>

namespace vrel {

// Builds the whole WAV image (110292 bytes): 880 Hz for 0.35 s, then 1318.5 Hz for 0.9 s.
std::vector<std::uint8_t> synthChime();

// The image made once on first use and kept for the life of the process, so asynchronous playback
// may keep reading it after the call that started it has returned.
const std::vector<std::uint8_t>& chimeWAV();

}  // namespace vrel
