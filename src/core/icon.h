// The tray images: a filled dot drawn at run time, stored as a complete ICO file holding one
// 32x32 PNG.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// The same dot at several sizes, one PNG image per side in the given order, each a disc of radius
// side / 2 - 1 around the square's centre (trayIcon is dotIcon(c, {32})). Sides run from 1 to 256.
std::vector<std::uint8_t> dotIcon(rgba c, std::initializer_list<int> sides);

// The sizes of the program's own icon (the executable's icon resource).
inline constexpr std::initializer_list<int> appIconSides = {16, 20, 24, 32, 48, 256};

// The two images, made on first use and never changed afterwards; any thread may read them.
const std::vector<std::uint8_t>& iconOn();
const std::vector<std::uint8_t>& iconOff();

}  // namespace vrel
