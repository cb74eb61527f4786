// The tray images: a filled dot drawn at run time, stored as a complete ICO file holding one
// 32x32 PNG.
#pragma once

#include <cstdint>
#include <vector>

namespace vrel {

struct rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const rgba&, const rgba&) = default;
};

inline constexpr rgba iconOnColour{255, 90, 31, 255};     // orange: connected
inline constexpr rgba iconOffColour{154, 146, 138, 255};  // warm grey: not connected

// The ICO bytes of a disc of radius 15 in `c` on a transparent 32x32 square. Cannot fail.
std::vector<std::uint8_t> trayIcon(rgba c);

// The two images, made on first use and never changed afterwards; any thread may read them.
const std::vector<std::uint8_t>& iconOn();
const std::vector<std::uint8_t>& iconOff();

}  // namespace vrel
