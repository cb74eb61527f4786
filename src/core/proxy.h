// Which proxy a connection goes through (the tunnel through it is in the wire folder).
// The Windows layer reads the user's settings; everything that decides lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wire/connect_tunnel.h"

namespace vrel::proxy {

// The scheme whose proxy entry applies: ws dials as http, wss as https.
enum class Scheme { http, https };

// The proxy for `scheme` in a WinHTTP proxy list: entries separated by semicolons or blanks, each
// "[scheme=][scheme://]host[:port]". An entry for the scheme wins over one without a scheme;
// entries for other schemes (ftp=, socks=) never apply. A missing port is 80.
std::optional<Endpoint> pickProxy(std::string_view list, Scheme scheme);

// True when `host` is in a bypass list: names separated by semicolons or blanks, "*" matching any
// run of characters, letter case ignored, and "<local>" standing for every name without a dot.
bool bypassed(std::string_view list, std::string_view host);

// The user's proxy settings as the system keeps them.
struct UserSettings {
    bool autoDetect = false;    // "automatically detect settings"
    std::string autoConfigUrl;  // the configuration script's address, if any
    std::string proxy;          // the manual proxy list
    std::string bypass;         // its bypass list
};

// What automatic discovery (detection or the configuration script) said for one address.
struct AutoAnswer {
    enum class Kind { failed, direct, named } kind = Kind::failed;
    std::string proxy;   // for named: a proxy list
    std::string bypass;  // for named: a bypass list, usually empty
};
using AskAuto = std::function<AutoAnswer()>;

// The proxy for a connection to `host`, or nothing for a direct one. Automatic discovery comes
// first when the user has it on (`askAuto` is called only then); when it fails, the manual
// proxy and its bypass list decide, as the system's HTTP client does.
std::optional<Endpoint> chooseProxy(const UserSettings& settings, const AskAuto& askAuto, Scheme scheme,
                                    std::string_view host);

}  // namespace vrel::proxy
