// UTF-8 as RFC 3629 defines it: well-formed sequences only (no surrogates, no overlong forms).
#pragma once

#include <cstddef>
#include <string_view>

namespace vrel {

// The length of the well-formed sequence that starts at s[i], with its code point in `out`; 0 when
// none starts there.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& out);

}  // namespace vrel
