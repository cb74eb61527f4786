// What a token file may hold as plain text: a file that the data-protection call refuses is only a
// token when it reads as one.
#pragma once

#include <string_view>

namespace vrel {

// True when `content`, with white space trimmed at both ends, is not empty and holds nothing but
// printable ASCII (0x20 to 0x7E): what can travel as a bearer token in an HTTP header. A protected
// file from another account or PC, or one cut short, is binary and fails this.
bool isPlainTextToken(std::string_view content);

}  // namespace vrel
