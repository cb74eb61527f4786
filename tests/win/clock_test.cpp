#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>

#include "win/clock_win.h"
#include "base/calls_win.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using namespace std::chrono_literals;

std::uint64_t tickNow = 0;
ULONGLONG WINAPI fakeTicks() { return tickNow; }

// The countdown's clock is the tick count alone: what the system time says never reaches it, and
// it neither wraps after 49.7 days (as the 32-bit count does) nor stops while the PC sleeps (as the
// unbiased interrupt time does), so an hour asleep is an hour gone.
TEST(CountdownClock, IsTheTickCountSinceTheSystemStarted) {
    struct Case {
        std::uint64_t ms;
        Duration want;
    } cases[] = {
        {0, 0ns},
        {1, 1ms},
        {3'600'000, 1h},
        {(std::uint64_t{1} << 32) + 5, std::chrono::milliseconds((std::int64_t{1} << 32) + 5)},
        {400ull * 24 * 3'600'000, 400 * 24h},
    };
    test::Stub ticks(pGetTickCount64, fakeTicks);
    for (const Case& c : cases) {
        tickNow = c.ms;
        EXPECT_EQ(sinceBoot().time_since_epoch(), c.want) << c.ms;
    }
}

}  // namespace
}  // namespace vrel::win
