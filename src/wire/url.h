// ws:// and wss:// addresses: the parts the WebSocket client dials and names in its handshake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrel {

struct WsUrl {
    bool secure = false;      // wss
    std::string host;         // a name or address; an IPv6 literal without its brackets
    std::uint16_t port = 0;   // the explicit port, or 80 / 443
    bool defaultPort = true;  // no port given, or the scheme's own
    std::string resource;     // path and query, at least "/"

    // The Host header's value: brackets around an IPv6 literal, ":port" unless it is the default.
    std::string hostHeader() const;
};

// Any scheme other than ws or wss (letter case ignored), a missing host, user information, or a
// bad port is an error. A fragment is dropped.
Result<WsUrl> parseWsUrl(std::string_view url);

// `url` without the user information of its authority ("wss://user:secret@host/ws" becomes
// "wss://host/ws"), for any text that may reach the log or the screen.
std::string withoutUserInfo(std::string_view url);

}  // namespace vrel
