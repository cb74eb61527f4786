// The one conversion between the agent's UTF-8 texts and the system's UTF-16, written out rather
// than asked of the system, so it behaves the same for every caller and every Windows.
#pragma once

#include <string>
#include <string_view>

namespace vrel::win {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD. NUL characters are dropped: no text handed
// to the system may end early or carry a stray terminator (a timer message or a server reply can
// hold one).
std::wstring utf16(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::wstring_view s);
// The same for a NUL-terminated text the system handed out; a null pointer is the empty text.
std::string utf8(const wchar_t* s);

}  // namespace vrel::win
