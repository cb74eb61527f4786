#include "core/chime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace vrel;

namespace {

std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& wav) {
    std::vector<std::int16_t> s;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        s.push_back(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8));
    return s;
}

}  // namespace

TEST(Chime, WavHeader) {
    const std::vector<std::uint8_t>& wav = chimeWAV();
    ASSERT_EQ(wav.size(), 110292u);
    const std::vector<std::uint8_t> header = {
        0x52, 0x49, 0x46, 0x46, 0xcc, 0xae, 0x01, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
        0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xac, 0x00, 0x00, 0x88, 0x58,
        0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0xa8, 0xae, 0x01, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), header);
    EXPECT_EQ(synthChime(), wav);
}

TEST(Chime, Samples) {
    const std::vector<std::int16_t> s = samples(chimeWAV());
    ASSERT_EQ(s.size(), 55124u);  // 15434 + 39690

    struct Case {
        std::size_t at;
        std::int16_t want;
    } cases[] = {
        // Note 1 from silence.
        {0, 0}, {1, 3016}, {2, 5932}, {3, 8652}, {4, 11091}, {5, 13176}, {6, 14852}, {7, 16083},
        // Note 2 starts again at t = 0 right after sample 15433.
        {15434, 0}, {15435, 4488}, {15436, 8644},
        // The last four.
        {55120, -32}, {55121, -67}, {55122, -109}, {55123, -159},
        // Extremes; -17121 is truncated toward zero, not floored to -17122.
        {15440, 17167}, {41, -17121},
    };
    for (const Case& c : cases) EXPECT_EQ(s[c.at], c.want) << "sample " << c.at;

    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    EXPECT_EQ(*hi, 17167);
    EXPECT_EQ(hi - s.begin(), 15440);
    EXPECT_EQ(*lo, -17121);
    EXPECT_EQ(lo - s.begin(), 41);
}
