#include "wire/status_line.h"

namespace vrel {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<StatusLine> parseStatusLine(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !digit(line[7]) || line[8] != ' ' || !digit(line[9]) ||
        !digit(line[10]) || !digit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
        return std::nullopt;
    }
    return StatusLine{line, (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0')};
}

}  // namespace vrel
