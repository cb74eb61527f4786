#include "core/trim_space.h"

#include "base/utf8.h"

namespace vrel {
namespace {

bool isSpaceRune(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    // Leading: decode forward.
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t n = utf8SequenceAt(s, start, cp);
        if (n == 0 || !isSpaceRune(cp)) break;
        start += n;
    }
    s.remove_prefix(start);
    // Trailing: find the start of the last sequence (at most 4 bytes back) and check it spans the end.
    while (!s.empty()) {
        std::size_t found = 0;
        char32_t cp = 0;
        for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
            std::size_t n = utf8SequenceAt(s, s.size() - len, cp);
            if (n == len) {
                found = len;
                break;
            }
            if (n != 0) break;  // a valid sequence that does not reach the end: the last byte is stray
        }
        if (found == 0 || !isSpaceRune(cp)) break;
        s.remove_suffix(found);
    }
    return s;
}

}  // namespace vrel
