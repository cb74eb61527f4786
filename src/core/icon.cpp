#include "core/icon.h"

#include <zlib.h>

#include <array>
#include <string_view>

namespace vrel {
namespace {

void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void putLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putChunk(std::vector<std::uint8_t>& png, std::string_view type, const std::uint8_t* data, std::size_t size) {
    putBE32(png, static_cast<std::uint32_t>(size));
    const std::size_t start = png.size();
    for (char c : type) png.push_back(static_cast<std::uint8_t>(c));
    for (std::size_t i = 0; i < size; ++i) png.push_back(data[i]);
    // The CRC covers the chunk type and its data.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, png.data() + start, static_cast<uInt>(png.size() - start));
    putBE32(png, static_cast<std::uint32_t>(crc));
}

std::vector<std::uint8_t> encodePNG(const std::vector<std::uint8_t>& pixels, int side) {
    // Each row: filter type 0 (none), then its RGBA bytes.
    std::vector<std::uint8_t> raw;
    const auto rowBytes = static_cast<std::size_t>(side) * 4;
    raw.reserve(static_cast<std::size_t>(side) * (1 + rowBytes));
    for (int y = 0; y < side; ++y) {
        raw.push_back(0);
        const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes);
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(rowBytes));
    }
    uLongf zsize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> z(zsize);
    // Cannot fail: the buffer is large enough and the level is valid.
    compress2(z.data(), &zsize, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    z.resize(zsize);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    putBE32(ihdr, side);
    putBE32(ihdr, side);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    putChunk(png, "IHDR", ihdr.data(), ihdr.size());
    putChunk(png, "IDAT", z.data(), z.size());
    putChunk(png, "IEND", nullptr, 0);
    return png;
}

// A disc of radius side / 2 - 1 around the centre, every pixel either `c` or transparent; no
// pixel centre lies exactly on the rim, so <= and < paint the same pixels.
std::vector<std::uint8_t> dotPNG(rgba c, int side) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 4, 0);
    const double centre = side / 2.0 - 0.5, radius = side / 2.0 - 1;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double dx = x - centre, dy = y - centre;
            if (dx * dx + dy * dy <= radius * radius) {
                std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 4];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = c.a;
            }
        }
    }
    return encodePNG(pixels, side);
}

}  // namespace

std::vector<std::uint8_t> dotIcon(rgba c, std::initializer_list<int> sides) {
    std::vector<std::vector<std::uint8_t>> pngs;
    for (int side : sides) pngs.push_back(dotPNG(c, side));

    std::vector<std::uint8_t> ico;
    putLE(ico, 0, 2);  // reserved
    putLE(ico, 1, 2);  // type: icon
    putLE(ico, static_cast<std::uint32_t>(pngs.size()), 2);
    // The images follow the directory and its entries, in the same order.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pngs.size());
    auto side = sides.begin();
    for (const auto& png : pngs) {
        const std::uint8_t edge = static_cast<std::uint8_t>(*side++ % 256);  // 256 is written as 0
        ico.push_back(edge);
        ico.push_back(edge);
        ico.push_back(0);   // no palette
        ico.push_back(0);   // reserved
        putLE(ico, 1, 2);   // colour planes
        putLE(ico, 32, 2);  // bits per pixel
        putLE(ico, static_cast<std::uint32_t>(png.size()), 4);
        putLE(ico, offset, 4);
        offset += static_cast<std::uint32_t>(png.size());
    }
    for (const auto& png : pngs) ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

std::vector<std::uint8_t> trayIcon(rgba c) { return dotIcon(c, {32}); }

const std::vector<std::uint8_t>& iconOn() {
    static const std::vector<std::uint8_t> bytes = trayIcon(iconOnColour);
    return bytes;
}

const std::vector<std::uint8_t>& iconOff() {
    static const std::vector<std::uint8_t> bytes = trayIcon(iconOffColour);
    return bytes;
}

}  // namespace vrel
