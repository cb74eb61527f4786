#include "core/token_text.h"

#include <algorithm>

#include "core/pairing.h"
#include "core/trim_space.h"

namespace vrel {

bool isPlainTextToken(std::string_view content) {
    std::string_view t = trimSpace(content);
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace vrel
