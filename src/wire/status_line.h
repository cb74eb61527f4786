// The first line of an HTTP/1.x answer: "HTTP/1.x NNN reason".
#pragma once

#include <optional>
#include <string_view>

namespace vrel {

struct StatusLine {
    std::string_view text;  // the line without its line break
    int status = 0;         // the three digits, 000 to 999
};

// The status line that opens `head`; none unless it reads "HTTP/1.x SP 3DIGIT", then either its end
// or a space and the reason.
std::optional<StatusLine> parseStatusLine(std::string_view head);

}  // namespace vrel
