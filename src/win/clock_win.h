// The countdown's clock on Windows.
#pragma once

#include "core/countdown.h"

namespace vrel::win {

// Time since the PC started, from GetTickCount64: it counts sleep and hibernation, and no change
// of the system time moves it. Its steps are the system timer's, 10 to 16 ms.
TimePoint sinceBoot();

}  // namespace vrel::win
