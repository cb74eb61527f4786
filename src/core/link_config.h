// What the link to the service is made of: its settings and the platform's parts, made once by
// main and read, by reference, by the supervisor, each session and the pairing exchange. It
// outlives them all.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/random.h"
#include "core/link_net.h"
#include "core/log.h"
#include "core/nudge.h"
#include "core/pairing.h"
#include "core/queue.h"

namespace vrel {

inline constexpr std::chrono::seconds watchdogPeriod{75};
inline constexpr std::chrono::seconds closeWaitPeriod{5};
inline constexpr std::chrono::milliseconds pairTimeLimit{15000};

struct LinkConfig {
    using Clock = std::chrono::steady_clock;

    std::string serverURL;
    SignalQueue* repair = nullptr;          // capacity 1, filled by the tray menu
    TokenStore* store = nullptr;            // the token file
    PostJSON postJSON;                      // the pairing POST
    std::function<std::string()> hostName;  // empty when it cannot be had
    AskCode askCode;                        // the pairing dialog
    LinkNet net;                            // the platform's wake, proxy discovery, TCP dial and TLS
    RandomSource random = systemRandom;     // WebSocket keys and masks
    LogFn log;                              // empty: the process log
    // Ends a connected session after sleep or a network change, a dial after sleep, and a
    // back-off when the network comes back.
    LinkNudge* nudge = nullptr;

    // The pairing exchange's whole time, body included.
    std::chrono::milliseconds pairTime = pairTimeLimit;
    // Bounds the dial from its start, then re-armed by every ping and message. The same period
    // bounds a write that makes no progress.
    std::chrono::nanoseconds watchdog = watchdogPeriod;
    std::chrono::nanoseconds closeWait = closeWaitPeriod;
    std::chrono::seconds firstBackoff{1};
    std::chrono::seconds maxBackoff{30};
    std::function<Clock::time_point()> now = Clock::now;

    void say(std::string_view line) const {
        if (log) {
            log(line);
        } else {
            logLine(line);
        }
    }
};

}  // namespace vrel
