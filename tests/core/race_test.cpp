#include "net/race.h"

#include <gtest/gtest.h>

namespace vrel::net {
namespace {

using namespace std::chrono_literals;
using Clock = RaceSchedule::Clock;

TEST(RaceOrder, FamiliesAlternateFromThePreferredOne) {
    const Address a6{"2001:db8::1", 443}, b6{"2001:db8::2", 443}, c6{"2001:db8::3", 443};
    const Address a4{"192.0.2.1", 443}, b4{"192.0.2.2", 443};
    struct Case {
        std::vector<Address> in;
        std::vector<Address> expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{a4}, {a4}},
        {{a6, b6, c6, a4, b4}, {a6, a4, b6, b4, c6}},
        {{a4, b4, a6, b6}, {a4, a6, b4, b6}},
        {{a4, a6, b6, c6}, {a4, a6, b6, c6}},
        {{a6, b6, a4}, {a6, a4, b6}},
        {{a4, b4}, {a4, b4}},
    };
    for (const auto& c : cases) EXPECT_EQ(interleaveFamilies(c.in), c.expected);
}

// Events at times (ms from the start) and what the schedule says then.
TEST(RaceSchedule, NextAttemptAfterTheDelayOrAtOnceWhenThePreviousFailed) {
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    RaceSchedule s(4);

    EXPECT_EQ(s.due(at(0)), 0u);
    EXPECT_EQ(s.due(at(0)), std::nullopt);
    EXPECT_EQ(s.nextAt(), at(250));
    EXPECT_EQ(s.due(at(249)), std::nullopt);
    EXPECT_EQ(s.due(at(250)), 1u);
    // The latest attempt fails early: the next starts at once, not 250 ms later.
    s.failed(1);
    EXPECT_EQ(s.nextAt(), Clock::time_point::min());
    EXPECT_EQ(s.due(at(300)), 2u);
    // An older attempt failing changes nothing for the next one.
    s.failed(0);
    EXPECT_EQ(s.due(at(400)), std::nullopt);
    EXPECT_EQ(s.nextAt(), at(550));
    EXPECT_EQ(s.due(at(550)), 3u);
    EXPECT_EQ(s.nextAt(), std::nullopt);
    EXPECT_EQ(s.due(at(10000)), std::nullopt);
    EXPECT_FALSE(s.lost());
    s.failed(3);
    s.failed(3);  // twice counts once
    EXPECT_FALSE(s.lost());
    s.failed(2);
    EXPECT_TRUE(s.lost());
}

TEST(RaceSchedule, FailuresOneAfterAnotherStartEachAtOnce) {
    RaceSchedule s(3, 250ms);
    const Clock::time_point t{};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.due(t), i);
        EXPECT_FALSE(s.lost());
        s.failed(i);
    }
    EXPECT_TRUE(s.lost());
    EXPECT_TRUE(RaceSchedule(0).lost());
}

TEST(RaceSchedule, NotStartedOrUnknownAttemptsCannotFail) {
    RaceSchedule s(2);
    s.failed(1);
    s.failed(7);
    EXPECT_EQ(s.due(Clock::time_point{}), 0u);
    s.failed(0);
    EXPECT_EQ(s.due(Clock::time_point{}), 1u);
    EXPECT_FALSE(s.lost());
}

}  // namespace
}  // namespace vrel::net
