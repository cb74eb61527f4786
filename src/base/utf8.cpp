#include "base/utf8.h"

#include <cstdint>

namespace vrel {

std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& out) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    std::uint8_t c = b(0);
    std::size_t n;
    char32_t cp, min;
    if (c < 0x80) {
        out = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return n;
}

std::size_t utf8BrokenLength(std::string_view s, std::size_t i) {
    const auto lead = static_cast<std::uint8_t>(s[i]);
    // C0 and C1 only ever begin overlong forms, F5 and above only values past U+10FFFF.
    std::size_t announced = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        announced = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        announced = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        announced = 4;
    }
    std::size_t n = 1;
    while (n < announced && i + n < s.size() && (static_cast<std::uint8_t>(s[i + n]) & 0xC0) == 0x80) ++n;
    return n;
}

bool validUtf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceAt(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::size_t countCodePoints(std::string_view s) {
    char32_t cp;
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const std::size_t n = utf8SequenceAt(s, i, cp);
        i += n == 0 ? 1 : n;
    }
    return count;
}

}  // namespace vrel
