// What a start of the agent was asked to do, read from its command line. A start without
// arguments, or with any argument it does not know, runs the agent as usual.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

inline constexpr std::string_view uninstallSwitch = "/uninstall";
// The hand-over from an uninstall to its copy in the temporary folder: the copy waits for the
// inherited process handle to be signalled, then removes the installed program it names.
inline constexpr std::string_view finishUninstallSwitch = "/uninstall-finish";

struct StartRequest {
    enum class Kind { run, uninstall, finishUninstall };
    Kind kind = Kind::run;
    std::uint64_t waitHandle = 0;  // finishUninstall: an inherited process handle's value
    std::string target;            // finishUninstall: the installed copy to delete
    friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

// Splits a Windows command line (UTF-8) as the C runtime does for argv: the program name first
// (quoted or up to the first blank, no escapes), then arguments separated by blanks and tabs, where
// quotes group, "" inside quotes is one quote, and backslashes escape only a following quote.
std::vector<std::string> splitCommandLine(std::string_view cmdLine);

// One argument quoted so that splitCommandLine gives it back unchanged.
std::string quoteArgument(std::string_view arg);

// The request of a whole command line, program name included. Switches match without regard to
// ASCII letter case; only the first argument counts.
StartRequest startRequestFrom(std::string_view cmdLine);

}  // namespace vrel
