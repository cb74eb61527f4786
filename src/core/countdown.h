// One running timer: remaining seconds, display phase and chime moments, all computed from the
// time it is handed. It reads no clock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vrel {

using Duration = std::chrono::nanoseconds;  // signed 64-bit nanoseconds

// The countdown's clock: time since the PC started, sleep included, never moved by a change of the
// wall clock, so a child who sets the PC's clock back gains nothing. The platform reads it (on
// Windows GetTickCount64); tests hand in their own.
struct elapsedClock {
    using rep = Duration::rep;
    using period = Duration::period;
    using duration = Duration;
    using time_point = std::chrono::time_point<elapsedClock, Duration>;
    static constexpr bool is_steady = true;
};
using TimePoint = elapsedClock::time_point;

// The wall clock: only the big card's flashing follows it.
using WallTime = std::chrono::sys_time<Duration>;
WallTime wallNow();

enum phase : std::int32_t {
    phaseHidden = 0,
    phaseSmall = 1,
    phaseBig = 2,
    phaseVrel = 3,
};

struct tickResult {
    phase p;
    std::int64_t remaining;
    bool chime;
};

struct countdown {
    std::string id;
    std::string message;
    TimePoint end{};
    TimePoint pulseUntil{};  // the zero time point: no pulse in force
    std::int64_t lastMin = 0;
    bool vrelled = false;

    void set(std::int64_t remainingS, TimePoint now);
    tickResult tick(TimePoint now);
};

countdown newCountdown(std::string id, std::string message, std::int64_t remainingS, TimePoint now);

}  // namespace vrel
