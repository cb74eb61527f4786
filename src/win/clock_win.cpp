#include "win/clock_win.h"

#include "base/calls_win.h"

namespace vrel::win {

TimePoint sinceBoot() { return TimePoint(std::chrono::milliseconds(call(pGetTickCount64))); }

}  // namespace vrel::win
