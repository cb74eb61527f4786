// Unicode white space at the ends of a text: a token read from its file, a reason from the service.
#pragma once

#include <string_view>

namespace vrel {

// White space as Unicode defines it, removed at both ends. Bytes that are not valid UTF-8 are
// never white space.
std::string_view trimSpace(std::string_view s);

}  // namespace vrel
