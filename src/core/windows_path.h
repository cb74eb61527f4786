// Windows paths as text: cleaned and joined by their characters alone, without asking the file
// system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vrel {

// Windows path joining: one backslash between parts, empty parts skipped, then cleanPath.
std::string joinPath(std::initializer_list<std::string_view> parts);
// Lexical cleaning: forward slashes become backslashes, repeated separators collapse, "." and ".."
// elements are resolved.
std::string cleanPath(std::string_view path);

}  // namespace vrel
