// One WebSocket session with the service: from the dial to the moment the connection drops. It
// runs on the caller's thread, which dials, reads and writes through the one wait of its socket.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "core/link_net.h"
#include "core/nudge.h"
#include "core/overlay.h"
#include "core/queue.h"

namespace vrel {

// The status callback of the tray: a short title for the user and whether the agent is connected.
using SetStatus = std::function<void(std::string_view title, bool on)>;

// The token is no longer to be used: the service refused it or the user asked to pair again.
// Recognised by identity; never logged or shown.
extern const Error errUnpaired;

struct SessionResult {
    bool connected = false;  // the handshake succeeded, however soon the connection dropped
    Error err;               // why the session ended; never empty
    // A resume ended the dial: the next attempt is worth making at once.
    bool dialCutShort = false;
};

inline constexpr std::chrono::seconds watchdogPeriod{75};
inline constexpr std::chrono::seconds closeWaitPeriod{5};

struct SessionDeps {
    using Clock = std::chrono::steady_clock;

    std::string serverURL;
    SignalQueue* repair = nullptr;
    LinkNet net;                         // the platform's wake, proxy discovery, TCP dial and TLS
    RandomSource random = systemRandom;  // WebSocket keys and masks
    // Bounds the dial from its start, then re-armed by every ping and message. The same period
    // bounds a write that makes no progress.
    std::chrono::nanoseconds watchdog = watchdogPeriod;
    std::chrono::nanoseconds closeWait = closeWaitPeriod;
    // Ends the session early with the nudge's reason; a resume also ends a dial.
    LinkNudge* nudge = nullptr;
    std::function<Clock::time_point()> now = Clock::now;
};

// "http..." becomes "ws..." followed by "/ws"; any other address keeps its scheme, which the dial
// then refuses.
std::string sessionURL(std::string_view serverURL);

// Runs one session. A stop request on `st` ends it as the watchdog would (tests only).
SessionResult session(const std::string& token, Overlay& ov, const SetStatus& setStatus, const SessionDeps& deps,
                      const std::stop_token& st = {});

}  // namespace vrel
