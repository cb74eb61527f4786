#include "core/countdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>

using namespace vrel;
using namespace std::chrono_literals;

namespace {

// An arbitrary instant of the countdown's clock for timers to start at.
const TimePoint T = TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 3 / 14).time_since_epoch()) + 1h;

struct Want {
    phase p;
    std::int64_t remaining;
    bool chime;
};

void expectTick(countdown& c, TimePoint now, Want w) {
    const tickResult r = c.tick(now);
    EXPECT_EQ(r.p, w.p);
    EXPECT_EQ(r.remaining, w.remaining);
    EXPECT_EQ(r.chime, w.chime);
}

}  // namespace

TEST(Countdown, WorkedTimelineOf125Seconds) {
    countdown c = newCountdown("t1", "Tea", 125, T);
    EXPECT_EQ(c.end, T + 125s);
    EXPECT_EQ(c.lastMin, 3);
    EXPECT_EQ(c.pulseUntil, TimePoint{});
    EXPECT_FALSE(c.vrelled);

    struct Row {
        Duration at;
        Want want;
        std::int64_t lastMin;
    };
    // Checkpoints; every quarter second in between is ticked too, as the window timer would.
    const std::map<Duration, Row> rows = [] {
        std::map<Duration, Row> m;
        for (Row r : {
                 Row{0ns, {phaseSmall, 125, false}, 3},
                 Row{4750ms, {phaseSmall, 121, false}, 3},
                 Row{5000ms, {phaseBig, 120, true}, 2},
                 Row{5250ms, {phaseBig, 120, false}, 2},
                 Row{7750ms, {phaseBig, 118, false}, 2},
                 Row{8000ms, {phaseSmall, 117, false}, 2},
                 Row{65000ms, {phaseBig, 60, true}, 1},
                 Row{67750ms, {phaseBig, 58, false}, 1},
                 Row{68000ms, {phaseSmall, 57, false}, 1},
                 Row{114750ms, {phaseSmall, 11, false}, 1},
                 Row{115000ms, {phaseBig, 10, false}, 1},
                 Row{124750ms, {phaseBig, 1, false}, 1},
                 Row{125000ms, {phaseVrel, 0, true}, 1},
                 Row{125250ms, {phaseVrel, 0, false}, 1},
                 Row{200000ms, {phaseVrel, 0, false}, 1},
             })
            m[r.at] = r;
        return m;
    }();

    int chimes = 0;
    for (Duration at = 0ns; at <= 200s; at += 250ms) {
        const tickResult r = c.tick(T + at);
        chimes += r.chime;
        if (auto it = rows.find(at); it != rows.end()) {
            SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(at).count());
            EXPECT_EQ(r.p, it->second.want.p);
            EXPECT_EQ(r.remaining, it->second.want.remaining);
            EXPECT_EQ(r.chime, it->second.want.chime);
            EXPECT_EQ(c.lastMin, it->second.lastMin);
        }
    }
    EXPECT_EQ(chimes, 3);  // 2:00, 1:00 and the end
    EXPECT_TRUE(c.vrelled);
    EXPECT_EQ(c.pulseUntil, T + 68s);
}

TEST(Countdown, LastMinIsRemainingRoundedUpToMinutes) {
    struct Case {
        std::int64_t s, lastMin;
    } cases[] = {{0, 0},        {1, 1},  {60, 1},  {61, 2},  {120, 2},  {125, 3},
                 {86400, 1440}, {-5, 0}, {-60, 0}, {-61, 0}, {-120, -1}};
    for (const Case& c : cases) EXPECT_EQ(newCountdown("", "", c.s, T).lastMin, c.lastMin) << c.s;
}

TEST(Countdown, ZeroOrNegativeStartsDoneAndChimesOnce) {
    for (std::int64_t s : {0, -5}) {
        countdown c = newCountdown("a", "", s, T);
        expectTick(c, T, {phaseVrel, 0, true});
        expectTick(c, T + 1s, {phaseVrel, 0, false});
        EXPECT_EQ(c.lastMin, 0);
    }
}

TEST(Countdown, RemainingRoundsUpAndDecidesTheCard) {
    struct Case {
        Duration left;  // end - now
        Want want;
    } cases[] = {
        {1ns, {phaseBig, 1, false}},  // not the done banner yet
        {999'999'999ns, {phaseBig, 1, false}}, {1s, {phaseBig, 1, false}},         {10s, {phaseBig, 10, false}},
        {10s + 1ns, {phaseSmall, 11, false}},  {10500ms, {phaseSmall, 11, false}}, {11s, {phaseSmall, 11, false}},
        {0ns, {phaseVrel, 0, true}},           {-1ns, {phaseVrel, 0, true}},       {-3s, {phaseVrel, 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left.count());
        countdown cd = newCountdown("a", "", 11, T);  // lastMin 1: no boundary in these ticks
        expectTick(cd, cd.end - c.left, c.want);
    }
}

TEST(Countdown, PulseEndsExactlyAtPulseUntil) {
    countdown c = newCountdown("a", "", 125, T);
    expectTick(c, T + 5s, {phaseBig, 120, true});
    ASSERT_EQ(c.pulseUntil, T + 8s);
    expectTick(c, T + 8s - 1ns, {phaseBig, 118, false});
    expectTick(c, T + 8s, {phaseSmall, 117, false});
}

TEST(Countdown, MinuteBoundariesOf60And61Seconds) {
    countdown sixty = newCountdown("a", "", 60, T);
    int chimes = 0;
    for (Duration at = 0ns; at < 60s; at += 250ms) chimes += sixty.tick(T + at).chime;
    EXPECT_EQ(chimes, 0);  // 60 s starts in its last minute
    expectTick(sixty, T + 49750ms, {phaseSmall, 11, false});
    expectTick(sixty, T + 50s, {phaseBig, 10, false});
    expectTick(sixty, T + 60s, {phaseVrel, 0, true});

    countdown sixtyOne = newCountdown("a", "", 61, T);
    EXPECT_EQ(sixtyOne.lastMin, 2);
    expectTick(sixtyOne, T + 750ms, {phaseSmall, 61, false});
    expectTick(sixtyOne, T + 1s, {phaseBig, 60, true});
    EXPECT_EQ(sixtyOne.pulseUntil, T + 4s);
}

TEST(Countdown, SetLaterRaisesLastMinWithoutChimeAndKeepsThePulse) {
    countdown c = newCountdown("a", "", 181, T);       // 3:01
    expectTick(c, T + 1s, {phaseBig, 180, true});      // 3:00 boundary, pulse until T+4s
    expectTick(c, T + 31s, {phaseSmall, 150, false});  // 2:30
    c.set(200, T + 31s);                               // 3:20 left
    EXPECT_EQ(c.lastMin, 4);
    expectTick(c, T + 31s, {phaseSmall, 200, false});
    expectTick(c, T + 50s, {phaseSmall, 181, false});
    expectTick(c, T + 51s, {phaseBig, 180, true});  // the next boundary is 3:00

    // A pulse in force carries across an update.
    c.set(500, T + 52s);
    EXPECT_EQ(c.pulseUntil, T + 54s);
    expectTick(c, T + 53s, {phaseBig, 499, false});
    expectTick(c, T + 54s, {phaseSmall, 498, false});
}

TEST(Countdown, DoneChimeAgainOnlyAfterARearm) {
    countdown c = newCountdown("a", "", 2, T);
    expectTick(c, T + 2s, {phaseVrel, 0, true});
    c.set(0, T + 3s);  // keeps the finished timer at zero
    EXPECT_TRUE(c.vrelled);
    expectTick(c, T + 3s, {phaseVrel, 0, false});
    c.set(-1, T + 3s);
    expectTick(c, T + 3s, {phaseVrel, 0, false});

    c.set(5, T + 4s);  // re-armed
    EXPECT_FALSE(c.vrelled);
    expectTick(c, T + 4s, {phaseBig, 5, false});
    expectTick(c, T + 9s - 1ns, {phaseBig, 1, false});
    expectTick(c, T + 9s, {phaseVrel, 0, true});
    expectTick(c, T + 10s, {phaseVrel, 0, false});
}

// The model takes the times it is handed as they come: a jump past the end (an hour asleep) ends
// the timer at the next tick, and a time before the last one (which the agent's clock never
// gives) only lets the time left grow.
TEST(Countdown, TakesJumpsOfTheTimeItIsHanded) {
    countdown ahead = newCountdown("a", "", 125, T);
    expectTick(ahead, T + 1s, {phaseSmall, 124, false});
    expectTick(ahead, T + 1h, {phaseVrel, 0, true});

    countdown back = newCountdown("a", "", 125, T);
    expectTick(back, T + 5s, {phaseBig, 120, true});  // 2:00 boundary, pulse until T+8 s
    // Moved back by 5 s: the time left grows while lastMin stays 2, so 2:00 does not chime twice.
    expectTick(back, T, {phaseBig, 125, false});
    EXPECT_EQ(back.lastMin, 2);
    expectTick(back, T + 5s, {phaseBig, 120, false});
    expectTick(back, T + 8s, {phaseSmall, 117, false});
    expectTick(back, T + 65s, {phaseBig, 60, true});  // the next boundary below the old lastMin
}

TEST(Countdown, ExtremeLengthsStayDefined) {
    // Never passed by the controller; must still not overflow (the sanitizer build traps on it).
    for (std::int64_t s : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                           std::int64_t{20'000'000'000}}) {
        countdown c = newCountdown("a", "", s, T);
        const tickResult r = c.tick(T);
        EXPECT_GE(r.remaining, 0);
    }
}

TEST(Countdown, WallNowIsTheSystemClock) {
    const auto before = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    const WallTime now = wallNow();
    const auto after = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
