// Windows' own texts for system and Winsock error codes, as UTF-8 for the log.
#pragma once

#include <string>

namespace vrel::net {

// The system's text for `code` in the language `langId` (a LANGID; 0 lets the system choose),
// converted from UTF-16 to UTF-8 with its trailing line break, blanks and full stop removed; empty
// when the system has no text in that language.
std::string systemMessageIn(unsigned long code, unsigned long langId);

// English where the system has it (the log is read by whoever maintains the agent), else the
// language the system picks for the user; empty when there is none.
std::string systemMessage(unsigned long code);

// Windows' text for a Winsock or system error code, with the number.
std::string systemErrorText(unsigned long code);

}  // namespace vrel::net
