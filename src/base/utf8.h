// UTF-8 as RFC 3629 defines it: well-formed sequences only (no surrogates, no overlong forms). The
// one decoder every layer reads UTF-8 with.
#pragma once

#include <cstddef>
#include <string_view>

namespace vrel {

// The length of the well-formed sequence that starts at s[i], with its code point in `out`; 0 when
// none starts there.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& out);

// Where no well-formed sequence starts at s[i]: how many bytes one replacement character stands for,
// the lead byte of a possible sequence and the continuation bytes that follow it, up to the length it
// announces; a byte that cannot lead one stands alone.
std::size_t utf8BrokenLength(std::string_view s, std::size_t i);

// Whether all of `s` is well-formed sequences.
bool validUtf8(std::string_view s);

// Well-formed sequences count once; every byte that does not start one counts alone.
std::size_t countCodePoints(std::string_view s);

}  // namespace vrel
