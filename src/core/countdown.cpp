#include "core/countdown.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vrel {
namespace {

using Rep = Duration::rep;

// Seconds to nanoseconds, wrapping like a 64-bit multiply instead of overflowing.
Duration seconds(std::int64_t s) {
    return Duration(static_cast<Rep>(static_cast<std::uint64_t>(s) * 1'000'000'000ull));
}

// Instants and their differences saturate at the ends of the 64-bit range: only absurd timer
// lengths get there, and they must not be undefined behaviour.
Rep saturate(Rep a, Rep b, bool subtract) {
    Rep r;
    const bool overflow = subtract ? __builtin_sub_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r);
    if (!overflow) return r;
    return (subtract ? b < 0 : b > 0) ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
}

TimePoint plus(TimePoint t, Duration d) {
    return TimePoint(Duration(saturate(t.time_since_epoch().count(), d.count(), false)));
}

Duration minus(TimePoint a, TimePoint b) {
    return Duration(saturate(a.time_since_epoch().count(), b.time_since_epoch().count(), true));
}

// Whole seconds of `d`, rounded up, in the double arithmetic of seconds plus fractional remainder.
std::int64_t ceilSeconds(Duration d) {
    const Rep ns = d.count();
    const Rep whole = ns / 1'000'000'000;
    const double s = static_cast<double>(whole) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    return static_cast<std::int64_t>(std::ceil(s));
}

}  // namespace

WallTime wallNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

void countdown::set(std::int64_t remainingS, TimePoint now) {
    end = plus(now, seconds(remainingS));
    // Wraps like the 64-bit sum for lengths near the top of the range instead of overflowing.
    lastMin = static_cast<std::int64_t>(static_cast<std::uint64_t>(remainingS) + 59) / 60;
    if (remainingS > 0) vrelled = false;
}

tickResult countdown::tick(TimePoint now) {
    std::int64_t remaining = ceilSeconds(minus(end, now));
    if (remaining < 0) remaining = 0;
    if (remaining == 0) {
        const bool ring = !vrelled;
        vrelled = true;
        return {phaseVrel, 0, ring};
    }
    const std::int64_t mins = (remaining + 59) / 60;
    bool ring = false;
    if (mins < lastMin) {
        lastMin = mins;
        pulseUntil = plus(now, seconds(3));
        ring = true;
    }
    const phase p = (remaining < 11 || now < pulseUntil) ? phaseBig : phaseSmall;
    return {p, remaining, ring};
}

countdown newCountdown(std::string id, std::string message, std::int64_t remainingS, TimePoint now) {
    countdown c;
    c.id = std::move(id);
    c.message = std::move(message);
    c.set(remainingS, now);
    return c;
}

}  // namespace vrel
