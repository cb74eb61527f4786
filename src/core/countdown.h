// One running timer: remaining seconds, display phase and chime moments, all computed from the
// wall-clock time it is handed. It reads no clock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vrel {

using Duration = std::chrono::nanoseconds;  // signed 64-bit nanoseconds
using TimePoint = std::chrono::sys_time<Duration>;

// The wall clock, as the overlay controller reads it in production.
TimePoint systemNow();
// A pure wall-clock reading (no monotonic part; std::chrono keeps none, so this is the identity).
inline TimePoint wall(TimePoint t) { return t; }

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
