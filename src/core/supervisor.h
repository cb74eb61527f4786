// The connection supervisor: reads the token, pairs when there is none, runs sessions one after
// another and backs off between attempts that fail. It runs for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/link_config.h"
#include "core/queue.h"
#include "core/session.h"

namespace vrel {

// How a back-off wait ended: its time passed, a re-pair signal was taken, the network came back
// (a dial now is worth it), or the supervisor is stopping.
enum class WaitEnd { elapsed, repair, online, stopped };

// Waits `backoff`, cut short by a re-pair signal, the network coming back or a stop request.
using BackoffWait = std::function<WaitEnd(std::chrono::seconds backoff, std::stop_token st)>;

// The production wait: the full duration, or the first signal taken from `repair`, or the
// network coming back according to `nudge` (when there is one) since it counted `onlineSeen`.
WaitEnd waitForRepair(SignalQueue& repair, std::chrono::nanoseconds d, const std::stop_token& st,
                      LinkNudge* nudge = nullptr, std::uint64_t onlineSeen = 0);

// The supervisor's steps; tests put stand-ins in their place.
struct SupervisorSteps {
    std::function<std::string()> pairInteractive;
    std::function<SessionResult(const std::string& token, std::stop_token st)> session;
    BackoffWait wait;  // empty: waitForRepair on the link's `repair` and `nudge`
};

// The supervisor loop over `steps`, with the link's `store`, `repair`, `nudge`, `log` and back-off
// bounds. Production never stops it; `st` lets tests end it.
void supervise(const LinkConfig& link, const StatusCallback& setStatus, SupervisorSteps steps,
               const std::stop_token& st = {});

// The supervisor with the production session and pairing. Never returns unless `st` is stopped.
void run(Overlay& ov, const StatusCallback& setStatus, const LinkConfig& link, const std::stop_token& st = {});

}  // namespace vrel
