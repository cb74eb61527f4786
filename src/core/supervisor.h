// The connection supervisor: reads the token, pairs when there is none, runs sessions one after
// another and backs off between attempts that fail. It runs for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/pairing.h"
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

struct SupervisorDeps {
    TokenStore* store = nullptr;
    SignalQueue* repair = nullptr;
    std::function<std::string()> pairInteractive;
    std::function<SessionResult(const std::string& token, std::stop_token st)> session;
    SetStatus setStatus;
    LogFn log;         // defaults to the process log
    BackoffWait wait;  // defaults to waitForRepair on `repair` and `nudge`
    LinkNudge* nudge = nullptr;
    std::chrono::seconds firstBackoff{1};
    std::chrono::seconds maxBackoff{30};
};

// The supervisor loop. Production never stops it; `st` lets tests end it.
void supervise(SupervisorDeps deps, const std::stop_token& st = {});

// Everything the link to the service needs from the process and the platform.
struct LinkDeps {
    std::string serverURL;
    SignalQueue* repair = nullptr;  // capacity 1, filled by the tray menu
    TokenStore* store = nullptr;    // the token file
    PostJSON postJSON;              // the pairing POST
    std::function<std::string()> hostName;
    AskCode askCode;                     // the pairing dialog
    LinkNet net;                         // the platform's part of the connection
    RandomSource random = systemRandom;  // WebSocket keys and masks
    LogFn log;                           // defaults to the process log
    LinkNudge* nudge = nullptr;          // ends a connected session after sleep or a network change
};

// The supervisor with the production session and pairing. Never returns unless `st` is stopped.
void run(Overlay& ov, SetStatus setStatus, const LinkDeps& deps, const std::stop_token& st = {});

}  // namespace vrel
