// Letter case in ASCII only, for the protocol words, schemes and address texts that use it; never
// for text meant for people.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vrel {

// Not std::tolower: its answer depends on the program's locale, and these words are ASCII in any.
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

}  // namespace vrel
