// One WebSocket session with the service: from the dial to the moment the connection drops.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/nudge.h"
#include "core/overlay.h"
#include "core/queue.h"
#include "core/websocket.h"

namespace vrel {

// The status callback of the tray: a short title for the user and whether the agent is connected.
using SetStatus = std::function<void(std::string_view title, bool on)>;

// The token is no longer to be used: the service refused it or the user asked to pair again.
// Recognised by identity; never logged or shown.
extern const Error errUnpaired;

struct SessionResult {
    bool connected = false;  // the handshake succeeded, however soon the connection dropped
    Error err;               // why the session ended; never empty
};

inline constexpr std::chrono::seconds watchdogPeriod{75};
inline constexpr std::chrono::seconds closeWaitPeriod{5};

struct SessionDeps {
    std::string serverURL;
    SignalQueue* repair = nullptr;
    // Dialer and randomness for the connection; the session fills in its headers, ping callback
    // and close wait.
    DialOptions dial;
    std::chrono::nanoseconds watchdog = watchdogPeriod;
    std::chrono::milliseconds closeWait = closeWaitPeriod;
    // Ends the session early once it has connected, with the nudge's reason as its error.
    LinkNudge* nudge = nullptr;
};

// "http..." becomes "ws..." followed by "/ws"; any other address keeps its scheme, which the dial
// then refuses.
std::string sessionURL(std::string_view serverURL);

// Runs one session. A stop request on `st` ends it as the watchdog would (tests only).
SessionResult session(const std::string& token, Overlay& ov, const SetStatus& setStatus,
                      const SessionDeps& deps, std::stop_token st = {});

}  // namespace vrel
