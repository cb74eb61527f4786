#include "core/icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#ifdef VREL_HAVE_LIBPNG
#include <png.h>
#endif

using namespace vrel;

namespace {

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The chunk types of the PNG that starts at `at`, in order.
std::vector<std::string> chunkTypes(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::vector<std::string> types;
    std::size_t p = at + 8;
    while (p + 12 <= b.size()) {
        types.emplace_back(b.begin() + p + 4, b.begin() + p + 8);
        p += 12 + be32(b, p);
    }
    EXPECT_EQ(p, b.size()) << "chunks must end exactly at the end of the file";
    return types;
}

}  // namespace

TEST(TrayIcon, IcoHeaderAndPngLayout) {
    for (const auto* ico : {&iconOn(), &iconOff()}) {
        const std::vector<std::uint8_t>& b = *ico;
        ASSERT_GT(b.size(), 22u + 8 + 25);
        EXPECT_EQ(le(b, 0, 2), 0u);  // reserved
        EXPECT_EQ(le(b, 2, 2), 1u);  // icon
        EXPECT_EQ(le(b, 4, 2), 1u);  // one image
        EXPECT_EQ(b[6], 32);
        EXPECT_EQ(b[7], 32);
        EXPECT_EQ(b[8], 0);
        EXPECT_EQ(b[9], 0);
        EXPECT_EQ(le(b, 10, 2), 1u);
        EXPECT_EQ(le(b, 12, 2), 32u);
        EXPECT_EQ(le(b, 14, 4), b.size() - 22);
        EXPECT_EQ(le(b, 18, 4), 22u);

        const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        EXPECT_TRUE(std::equal(signature.begin(), signature.end(), b.begin() + 22));
        EXPECT_EQ(chunkTypes(b, 22), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        // IHDR: 32x32, 8 bits, colour type 6, deflate, filter method 0, not interlaced.
        const std::size_t ihdr = 22 + 8 + 8;
        EXPECT_EQ(be32(b, ihdr - 8), 13u);
        EXPECT_EQ(be32(b, ihdr), 32u);
        EXPECT_EQ(be32(b, ihdr + 4), 32u);
        EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + ihdr + 8, b.begin() + ihdr + 13)),
                  (std::vector<std::uint8_t>{8, 6, 0, 0, 0}));
    }
}

// The 32x32 image read back with zlib alone (the Windows build has no libpng): the two colours
// where the disc is, and nothing at all (alpha 0) outside it, at pixels whose side of the rim is
// known.
TEST(TrayIcon, KnownPixelsHoldTheColourOrNothing) {
    struct Case {
        const std::vector<std::uint8_t>* ico;
        rgba colour;
    } cases[] = {{&iconOn(), {255, 90, 31, 255}}, {&iconOff(), {154, 146, 138, 255}}};
    for (const Case& c : cases) {
        const std::vector<std::uint8_t>& b = *c.ico;
        ASSERT_GT(b.size(), 22u + 8 + 25 + 12);
        const std::size_t idat = 22 + 8 + 25;  // after the signature and the IHDR chunk
        ASSERT_EQ(std::string(b.begin() + idat + 4, b.begin() + idat + 8), "IDAT");
        const std::uint32_t zsize = be32(b, idat);
        ASSERT_LE(idat + 12 + zsize, b.size());
        std::vector<std::uint8_t> raw(32 * (1 + 32 * 4) + 1);
        uLongf rawSize = static_cast<uLongf>(raw.size());
        ASSERT_EQ(uncompress(raw.data(), &rawSize, b.data() + idat + 8, zsize), Z_OK);
        ASSERT_EQ(rawSize, 32u * (1 + 32 * 4)) << "32 rows of a filter byte and 32 RGBA pixels";
        const auto at = [&](int x, int y) {
            EXPECT_EQ(raw[y * (1 + 32 * 4)], 0) << "row " << y << " is filtered";
            const std::uint8_t* p = &raw[y * (1 + 32 * 4) + 1 + x * 4];
            return rgba{p[0], p[1], p[2], p[3]};
        };
        struct Pixel {
            int x, y;
            bool painted;
        } pixels[] = {
            {16, 16, true}, {15, 15, true}, {1, 16, true},   {30, 15, true},  {12, 1, true},
            {19, 30, true}, {0, 0, false},  {31, 31, false}, {0, 16, false},  {31, 15, false},
            {11, 1, false}, {20, 1, false}, {16, 0, false},  {15, 31, false}, {4, 4, false},
        };
        for (const Pixel& px : pixels) {
            EXPECT_EQ(at(px.x, px.y), px.painted ? c.colour : rgba{}) << px.x << "," << px.y;
        }
    }
}

#ifdef VREL_HAVE_LIBPNG
// Decoded by libpng, an independent reader.
TEST(TrayIcon, DecodesToAnOpaqueDiscOfRadius15) {
    struct Case {
        const std::vector<std::uint8_t>* ico;
        rgba colour;
    } cases[] = {{&iconOn(), {255, 90, 31, 255}}, {&iconOff(), {154, 146, 138, 255}}};
    for (const Case& c : cases) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, c.ico->data() + 22, c.ico->size() - 22)) << image.message;
        EXPECT_EQ(image.width, 32u);
        EXPECT_EQ(image.height, 32u);
        image.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;

        const auto at = [&](int x, int y) {
            const std::uint8_t* p = &px[(y * 32 + x) * 4];
            return rgba{p[0], p[1], p[2], p[3]};
        };
        int painted = 0;
        std::vector<int> perRow(32, 0);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const rgba v = at(x, y);
                if (v == c.colour) {
                    ++painted;
                    ++perRow[y];
                } else {
                    EXPECT_EQ(v, rgba{}) << "pixel " << x << "," << y << " is neither the colour nor transparent";
                }
            }
        }
        EXPECT_EQ(painted, 716);
        EXPECT_EQ(perRow[0], 0);
        EXPECT_EQ(perRow[31], 0);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(at(0, i), rgba{});
            EXPECT_EQ(at(31, i), rgba{});
        }
        for (int y : {1, 30}) {
            EXPECT_EQ(perRow[y], 8);
            for (int x = 12; x <= 19; ++x) EXPECT_EQ(at(x, y), c.colour) << x << "," << y;
        }
        for (int y = 12; y <= 19; ++y) {
            EXPECT_EQ(perRow[y], 30);
            for (int x = 1; x <= 30; ++x) EXPECT_EQ(at(x, y), c.colour) << x << "," << y;
        }
    }
}
#endif

TEST(AppIcon, OneImagePerSizeEachTheTrayDotScaled) {
    const std::vector<std::uint8_t> ico = dotIcon(iconOnColour, appIconSides);
    ASSERT_GE(ico.size(), 6u + 16 * 6);
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);
    ASSERT_EQ(le(ico, 4, 2), 6u);
    std::size_t next = 6 + 16 * 6;
    int i = 0;
    for (int side : appIconSides) {
        SCOPED_TRACE(side);
        const std::size_t e = 6 + 16 * i++;
        EXPECT_EQ(ico[e], side % 256);  // 256 is written as 0
        EXPECT_EQ(ico[e + 1], side % 256);
        EXPECT_EQ(le(ico, e + 6, 2), 32u);  // bits per pixel
        const std::size_t size = le(ico, e + 8, 4), at = le(ico, e + 12, 4);
        EXPECT_EQ(at, next) << "images follow each other in the directory's order";
        next = at + size;
        ASSERT_LE(next, ico.size());
        EXPECT_EQ(be32(ico, at + 16), static_cast<std::uint32_t>(side));  // IHDR width
#ifdef VREL_HAVE_LIBPNG
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, ico.data() + at, size)) << image.message;
        image.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
        ASSERT_EQ(image.width, static_cast<unsigned>(side));
        const double c = side / 2.0 - 0.5, r = side / 2.0 - 1;
        int wrong = 0;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const std::uint8_t* p = &px[(y * side + x) * 4];
                const bool inside = (x - c) * (x - c) + (y - c) * (y - c) < r * r;
                if (rgba{p[0], p[1], p[2], p[3]} != (inside ? iconOnColour : rgba{})) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
#endif
    }
    EXPECT_EQ(next, ico.size());
    // The tray's image is the 32-pixel member of the same family.
    EXPECT_EQ(dotIcon(iconOnColour, {32}), trayIcon(iconOnColour));
}
