// Process-wide configuration, fixed once at start-up from VREL_SERVER and LOCALAPPDATA.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// The public host name of the timer service: the default server address and the texts shown to
// the user name it.
inline constexpr std::string_view serviceHost = "vrel.family";

struct Config {
    std::string serverURL;
    std::string appDir;
    std::string tokenPath;
    std::string logPath;
};

// An environment variable that is set to the empty text counts as unset.
Config configFrom(std::optional<std::string> vrelServer, const std::optional<std::string>& localAppData);

// The process's values, set once by the entry point before any thread starts; read-only afterwards.
void setConfig(Config c);
const Config& config();

}  // namespace vrel
