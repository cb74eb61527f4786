#include "core/chime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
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

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

std::string tag(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(b.begin() + at, b.begin() + at + 4);
}

// Upward zero crossings in [from, to): one per period of the note's fundamental.
int periods(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    int n = 0;
    int sign = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (s[i] == 0) continue;
        const int now = s[i] > 0 ? 1 : -1;
        if (sign < 0 && now > 0) ++n;
        sign = now;
    }
    return n;
}

TEST(Chime, WavHeaderDescribesOneSecondAndAQuarterOf16BitMono) {
    const std::vector<std::uint8_t>& wav = chimeWAV();
    EXPECT_EQ(&chimeWAV(), &wav) << "the image must outlive asynchronous playback";
    ASSERT_EQ(wav.size(), 110292u);
    EXPECT_EQ(tag(wav, 0), "RIFF");
    EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
    EXPECT_EQ(tag(wav, 8), "WAVE");
    EXPECT_EQ(tag(wav, 12), "fmt ");
    struct Field {
        const char* name;
        std::size_t at;
        int bytes;
        std::uint32_t want;
    } fields[] = {
        {"fmt size", 16, 4, 16},          {"PCM", 20, 2, 1},         {"channels", 22, 2, 1}, {"rate", 24, 4, 44100},
        {"bytes a second", 28, 4, 88200}, {"block align", 32, 2, 2}, {"bits", 34, 2, 16},
    };
    for (const Field& f : fields) EXPECT_EQ(le(wav, f.at, f.bytes), f.want) << f.name;
    EXPECT_EQ(tag(wav, 36), "data");
    EXPECT_EQ(le(wav, 40, 4), wav.size() - 44);
    // 0.35 s and 0.9 s at 44100 samples a second, within a sample of each.
    const double secs = (wav.size() - 44) / 2 / 44100.0;
    EXPECT_NEAR(secs, 1.25, 2 / 44100.0);
}

TEST(Chime, NotesAre880HzThen1318Hz) {
    const std::vector<std::int16_t> s = samples(chimeWAV());
    ASSERT_EQ(s.size(), 55124u);
    EXPECT_NEAR(periods(s, 0, 15434) / 0.35, 880.0, 880.0 * 0.01);
    EXPECT_NEAR(periods(s, 15434, s.size()) / 0.9, 1318.5, 1318.5 * 0.01);
}

TEST(Chime, Samples) {
    const std::vector<std::int16_t> s = samples(chimeWAV());
    ASSERT_EQ(s.size(), 55124u);  // 15434 + 39690

    struct Case {
        std::size_t at;
        std::int16_t want;
    } cases[] = {
        // Note 1 from silence.
        {0, 0},
        {1, 3016},
        {2, 5932},
        {3, 8652},
        {4, 11091},
        {5, 13176},
        {6, 14852},
        {7, 16083},
        // Note 2 starts again at t = 0 right after sample 15433.
        {15434, 0},
        {15435, 4488},
        {15436, 8644},
        // The last four.
        {55120, -32},
        {55121, -67},
        {55122, -109},
        {55123, -159},
        // Extremes; -17121 is truncated toward zero, not floored to -17122.
        {15440, 17167},
        {41, -17121},
    };
    for (const Case& c : cases) EXPECT_EQ(s[c.at], c.want) << "sample " << c.at;

    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    EXPECT_EQ(*hi, 17167);
    EXPECT_EQ(hi - s.begin(), 15440);
    EXPECT_EQ(*lo, -17121);
    EXPECT_EQ(lo - s.begin(), 41);
}
