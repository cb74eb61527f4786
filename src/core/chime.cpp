#include "core/chime.h"

#include <cmath>
#include <cstddef>

namespace vrel {
namespace {

void putLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

std::vector<std::uint8_t> synthChime() {
    struct Note {
        double freq, secs;
    };
    constexpr Note notes[] = {{880, 0.35}, {1318.5, 0.9}};
    constexpr double rate = 44100.0;

    std::vector<std::int16_t> pcm;
    for (const Note& note : notes) {
        // 0.35 * 44100.0 falls just short of 15435: truncation gives 15434 samples.
        const auto count = static_cast<std::size_t>(note.secs * rate);
        // 2 pi and 4 pi times the frequency first, then times t: the order fixes the rounding.
        const double a = 6.283185307179586 * note.freq;
        const double b = note.freq * 12.566370614359172;
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = std::sin(a * t) + 0.3 * std::sin(b * t);
            v *= std::exp(t * -4.0);
            pcm.push_back(static_cast<std::int16_t>(((v * 0.6) * 32767) / 1.3));
        }
    }

    const auto dataSize = static_cast<std::uint32_t>(2 * pcm.size());
    std::vector<std::uint8_t> wav;
    wav.reserve(44 + dataSize);
    putTag(wav, "RIFF");
    putLE(wav, 36 + dataSize, 4);
    putTag(wav, "WAVE");
    putTag(wav, "fmt ");
    putLE(wav, 16, 4);     // fmt chunk size
    putLE(wav, 1, 2);      // PCM
    putLE(wav, 1, 2);      // mono
    putLE(wav, 44100, 4);  // samples per second
    putLE(wav, 88200, 4);  // bytes per second
    putLE(wav, 2, 2);      // block align
    putLE(wav, 16, 2);     // bits per sample
    putTag(wav, "data");
    putLE(wav, dataSize, 4);
    for (std::int16_t s : pcm) putLE(wav, static_cast<std::uint16_t>(s), 2);
    return wav;
}

const std::vector<std::uint8_t>& chimeWAV() {
    static const std::vector<std::uint8_t> bytes = synthChime();
    return bytes;
}

}  // namespace vrel
