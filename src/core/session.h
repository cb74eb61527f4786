// One WebSocket session with the service: from the dial to the moment the connection drops. It
// runs on the caller's thread, which dials, reads and writes through the one wait of its socket.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/link_config.h"
#include "core/overlay.h"

namespace vrel {

// The status callback of the tray: a short title for the user and whether the agent is connected.
using StatusCallback = std::function<void(std::string_view title, bool on)>;

// The token is no longer to be used: the service refused it or the user asked to pair again.
// Recognised by identity; never logged or shown.
extern const Error errUnpaired;

struct SessionResult {
    bool connected = false;  // the handshake succeeded, however soon the connection dropped
    Error err;               // why the session ended; never empty
    // A resume ended the dial: the next attempt is worth making at once.
    bool dialCutShort = false;
};

// "http..." becomes "ws..." followed by "/ws"; any other address keeps its scheme, which the dial
// then refuses.
std::string sessionURL(std::string_view serverURL);

// Runs one session with the link's `serverURL`, `repair`, `net`, `random`, `nudge` (which ends it
// early with its reason; a resume also ends a dial), `watchdog`, `closeWait` and `now`. A stop
// request on `st` ends it as the watchdog would (tests only).
SessionResult session(const std::string& token, Overlay& ov, const StatusCallback& setStatus, const LinkConfig& link,
                      const std::stop_token& st = {});

}  // namespace vrel
