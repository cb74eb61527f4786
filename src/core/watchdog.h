// A deadline that moves: a connection's watchdog. Every wait on the connection, in any thread,
// is bounded by it (the queue waits through waitChange, the byte streams through
// net::Stream::limitWaits), so a stall anywhere cannot outlive it. No thread of its own: the wait
// that finds it passed raises the owner's cancellation signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <utility>

#include "core/queue.h"

namespace vrel {

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    // Armed for `period` from now; its expiry raises `target`.
    Watchdog(std::chrono::nanoseconds period, std::stop_source target)
        : period_(std::chrono::duration_cast<Clock::duration>(period)),
          target_(std::move(target)),
          deadline_(ticks(Clock::now() + period_)) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A full period from now again. Moving the deadline wakes no one: a waiter finds the new one
    // when its wait for the old one ends.
    void rearm() { deadline_.store(ticks(Clock::now() + period_)); }
    // Never expires from now on. ("Never" is decades away rather than the clock's last moment, which
    // would overflow the timed waits that convert it.)
    void stop() { deadline_.store(ticks(Clock::now() + std::chrono::hours(24 * 365 * 50))); }

    // The moment the waits give up, unless it moves first.
    Clock::time_point at() const { return Clock::time_point(Clock::duration(deadline_.load())); }

    // For a wait that timed out at at(): true, with the owner's signal raised, when the deadline
    // has really passed; false when it moved meanwhile and the wait should go on.
    bool expired() {
        if (Clock::now() < at()) return false;
        if (target_.request_stop()) fired_.store(true);
        return true;
    }
    // Its expiry was what raised the owner's signal (nothing had raised it before).
    bool fired() const { return fired_.load(); }

    // Waits until `w` moves on from `seen`, as Wakeup::waitChange does, or the deadline passes.
    // False once `st` is stopped or the watchdog has expired.
    bool waitChange(Wakeup& w, std::uint64_t seen, const std::stop_token& st) {
        for (;;) {
            if (w.waitChangeUntil(seen, st, at())) return true;
            if (st.stop_requested() || expired()) return false;
        }
    }

private:
    static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

    const Clock::duration period_;
    std::stop_source target_;
    std::atomic<Clock::rep> deadline_;
    std::atomic<bool> fired_{false};
};

}  // namespace vrel
