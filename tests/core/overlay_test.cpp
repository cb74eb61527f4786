#include "core/overlay.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace vrel;
using namespace std::chrono_literals;

namespace {

const TimePoint T = TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1).time_since_epoch()) + 8h;

class RecordingView : public OverlayView {
public:
    void draw(bool relayout) override { events.push_back(relayout ? "layout" : "draw"); }
    void hideWindow() override { events.push_back("hide"); }
    void wake() override {
        ++wakes;
        woken.notify();
    }
    // A second start while running would restart the period, so it is counted as a fault.
    void startTicking() override { timerStarts += ticking ? 100 : 1, ticking = true; }
    void stopTicking() override { timerStops += ticking ? 1 : 100, ticking = false; }

    void describe(std::string_view sentence) override { described.emplace_back(sentence); }
    void announce(std::string_view sentence, Liveness how) override {
        announced.push_back((how == Liveness::assertive ? "assertive: " : "polite: ") + std::string(sentence));
    }

    std::vector<std::string> events;  // overlay thread only
    std::vector<std::string> described, announced;
    bool ticking = false;
    int timerStarts = 0, timerStops = 0;
    std::atomic<int> wakes{0};
    Wakeup woken;
};

Msg timerMsg(std::string type, std::string id, std::int64_t rem = 0, std::string text = "") {
    Msg m;
    m.Type = std::move(type);
    m.TimerID = std::move(id);
    m.Message = std::move(text);
    m.RemainingS = rem;
    return m;
}

// A controller with hand-set clocks (the countdown's and the wall clock), a chime counter and a
// recording view.
struct Rig {
    TimePoint now = T;
    WallTime wall = WallTime(T.time_since_epoch());
    int chimes = 0;
    RecordingView view;
    Overlay ov{[this] { return now; }, [this] { ++chimes; }, &view, [this] { return wall; }};

    // What waits on `out`, as "type:id" joined by commas; takes it off the queue.
    std::string takeOut() {
        std::string s;
        while (auto m = ov.out.tryTake()) s += (s.empty() ? "" : ",") + m->Type + ":" + m->TimerID;
        return s;
    }
    std::string takeView() {
        std::string s;
        for (const std::string& e : view.events) s += (s.empty() ? "" : ",") + e;
        view.events.clear();
        return s;
    }
    std::string shown() const {
        const auto& cd = ov.current();
        return cd ? cd->id + "/" + cd->message : "";
    }
};

// Brings a fresh rig to `p` with timer "a" ("A text", 125 s started at T), then forgets what that cost.
void bringTo(Rig& r, phase p) {
    if (p != phaseHidden) r.ov.handle(timerMsg("timer.start", "a", 125, "A text"));
    switch (p) {
        case phaseSmall:
            r.now = T + 1s;  // 2:04 left
            break;
        case phaseBig:
            r.now = T + 5s;  // the 2:00 boundary: pulse until T + 8 s
            break;
        case phaseVrel: r.now = T + 125s; break;
        default: break;
    }
    r.ov.tick();
    ASSERT_EQ(r.ov.currentPhase(), p);
    r.chimes = 0;
    r.takeOut();
    r.takeView();
}

}  // namespace

TEST(Overlay, StateTable) {
    constexpr phase H = phaseHidden, S = phaseSmall, B = phaseBig, V = phaseVrel;
    struct Row {
        phase from;
        const char* event;
        phase to;
        int chimes;
        const char* out;
        const char* view;
        const char* shown;  // id/message of the countdown afterwards
    } rows[] = {
        {H, "start a 30", S, 1, "ack:a", "layout", "a/new text"},
        {S, "start a 30", S, 0, "ack:a", "draw", "a/A text"},  // re-based, text kept, no start chime
        {B, "start a 30", B, 0, "ack:a", "draw", "a/A text"},  // the pulse carries on
        {V, "start a 30", S, 0, "ack:a", "layout", "a/A text"},

        {H, "start a 0", V, 1, "ack:a", "layout", "a/new text"},  // only the done chime
        {S, "start a 0", V, 1, "ack:a", "layout", "a/A text"},
        {B, "start a 0", V, 1, "ack:a", "layout", "a/A text"},
        {V, "start a 0", V, 0, "ack:a", "draw", "a/A text"},  // no second done chime

        {H, "start b 30", S, 1, "ack:b", "layout", "b/new text"},
        {S, "start b 30", S, 1, "ack:b", "layout", "b/new text"},  // replaced, laid out anew
        {B, "start b 30", S, 1, "ack:b", "layout", "b/new text"},
        {V, "start b 30", S, 1, "ack:b", "layout", "b/new text"},  // no dismiss for the old one

        {H, "start b 0", V, 1, "ack:b", "layout", "b/new text"},
        {S, "start b 0", V, 1, "ack:b", "layout", "b/new text"},
        {V, "start b 0", V, 1, "ack:b", "layout", "b/new text"},

        {H, "update a 30", H, 0, "", "", ""},
        {S, "update a 30", S, 0, "", "draw", "a/A text"},
        {B, "update a 30", B, 0, "", "draw", "a/A text"},
        {V, "update a 30", S, 0, "", "layout", "a/A text"},

        {S, "update a 0", V, 1, "", "layout", "a/A text"},
        {B, "update a 0", V, 1, "", "layout", "a/A text"},
        {V, "update a 0", V, 0, "", "draw", "a/A text"},

        {H, "update b 30", H, 0, "", "", ""},
        {S, "update b 30", S, 0, "", "", "a/A text"},
        {V, "update b 30", V, 0, "", "", "a/A text"},

        {H, "cancel a", H, 0, "", "", ""},
        {S, "cancel a", H, 0, "", "hide", ""},
        {B, "cancel a", H, 0, "", "hide", ""},
        {V, "cancel a", H, 0, "", "hide", ""},  // banner gone, no dismiss
        {S, "cancel b", S, 0, "", "", "a/A text"},
        {V, "cancel b", V, 0, "", "", "a/A text"},

        {H, "dismiss", H, 0, "", "", ""},
        {S, "dismiss", S, 0, "", "", "a/A text"},
        {B, "dismiss", B, 0, "", "", "a/A text"},
        {V, "dismiss", H, 0, "dismiss:a", "hide", ""},

        {S, "Timer.Start b 30", S, 0, "", "", "a/A text"},
        {H, "TIMER.START b 30", H, 0, "", "", ""},
        {V, "hello a 30", V, 0, "", "", "a/A text"},
        {S, " b 30", S, 0, "", "", "a/A text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " + " + row.event);
        Rig r;
        bringTo(r, row.from);
        const std::string event = row.event;
        if (event == "dismiss") {
            r.ov.dismiss();
        } else {
            // "<type> <id> <seconds>"; the verbs are short for the timer.* types.
            const auto sp1 = event.find(' '), sp2 = event.rfind(' ');
            std::string type = event.substr(0, sp1);
            if (type == "start" || type == "update" || type == "cancel") type = "timer." + type;
            const std::string id = event.substr(sp1 + 1, sp2 > sp1 ? sp2 - sp1 - 1 : std::string::npos);
            const std::int64_t secs = sp2 > sp1 ? std::stoll(event.substr(sp2 + 1)) : 0;
            r.ov.handle(timerMsg(type, id, secs, "new text"));
        }
        EXPECT_EQ(r.ov.currentPhase(), row.to);
        EXPECT_EQ(r.chimes, row.chimes);
        EXPECT_EQ(r.takeOut(), row.out);
        EXPECT_EQ(r.takeView(), row.view);
        EXPECT_EQ(r.shown(), row.shown);
    }
}

TEST(Overlay, FullRunChimesAtStartMinutesAndEnd) {
    Rig r;
    r.ov.handle(timerMsg("timer.start", "a", 125, "Tea"));
    for (r.now = T; r.now <= T + 130s; r.now += 250ms) r.ov.tick();
    EXPECT_EQ(r.chimes, 4);  // start, 2:00, 1:00, end
    EXPECT_EQ(r.ov.currentPhase(), phaseVrel);
    EXPECT_EQ(r.ov.rem(), 0);
    EXPECT_EQ(r.ov.countText(), "VREL!");
    r.ov.dismiss();
    EXPECT_EQ(r.takeOut(), "ack:a,dismiss:a");
}

namespace {

// A ten-minute timer started at T and ticked every 250 ms. At T + 30 s the wall clock is set by
// `wallSet` and the PC sleeps for `asleep` (no ticks; both clocks go on meanwhile). What every
// later tick shows, until T + 11 min or the banner: "ms after T: phase count chimes".
struct ClockRun {
    std::vector<std::string> ticks;
    int chimes = 0;
    Duration bannerAt{-1};  // after T
    std::string firstAfter;
};

ClockRun runTenMinutes(Duration wallSet, Duration asleep) {
    Rig r;
    ClockRun run;
    r.ov.handle(timerMsg("timer.start", "a", 600, "Tea"));
    auto step = [&](Duration d) {
        r.now += d;
        r.wall += d;
        const int before = r.chimes;
        r.ov.tick();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.now - T).count();
        return std::to_string(ms) + ": " + std::to_string(r.ov.currentPhase()) + " " + r.ov.countText() + " " +
               std::to_string(r.chimes - before);
    };
    while (r.now < T + 30s) step(250ms);
    r.wall += wallSet;
    r.wall += asleep;
    r.now += asleep;
    run.firstAfter = step(0ns);
    run.ticks.push_back(run.firstAfter);
    while (r.now < T + 11min && r.ov.currentPhase() != phaseVrel) run.ticks.push_back(step(250ms));
    if (r.ov.currentPhase() == phaseVrel) run.bannerAt = r.now - T;
    run.chimes = r.chimes;
    return run;
}

}  // namespace

// The countdown runs on its own clock: setting the wall clock back or forward changes no phase,
// pulse, chime or banner, while time asleep counts as time gone.
TEST(Overlay, TheWallClockMovesNothingAndSleepCounts) {
    struct Case {
        const char* name;
        Duration wallSet, asleep;
        const char* firstAfter;  // the tick right after
        int chimes;              // over the whole run, the start's included
        Duration bannerAt;
    } cases[] = {
        {"nothing changes", 0s, 0s, "30000: 1 9:30 0", 11, 600s},
        {"wall clock set back an hour", -1h, 0s, "30000: 1 9:30 0", 11, 600s},
        {"wall clock set back a day", -24h, 0s, "30000: 1 9:30 0", 11, 600s},
        {"wall clock set forward an hour", 1h, 0s, "30000: 1 9:30 0", 11, 600s},
        {"wall clock set just past the end", 570s, 0s, "30000: 1 9:30 0", 11, 600s},
        // Asleep: one chime and pulse for the minutes slept through, then the rest as ever.
        {"asleep five minutes", 0s, 5min, "330000: 2 4:30 1", 7, 600s},
        {"asleep five minutes, wall clock set back", -1h, 5min, "330000: 2 4:30 1", 7, 600s},
        // An hour asleep ends a ten-minute timer: the banner and its chime at the first tick.
        {"asleep an hour", 0s, 1h, "3630000: 3 VREL! 1", 2, 3630s},
        {"asleep an hour, wall clock set back two", -2h, 1h, "3630000: 3 VREL! 1", 2, 3630s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockRun run = runTenMinutes(c.wallSet, c.asleep);
        EXPECT_EQ(run.firstAfter, c.firstAfter);
        EXPECT_EQ(run.chimes, c.chimes);
        EXPECT_EQ(run.bannerAt, c.bannerAt);
        // Every later tick as in the same run with the wall clock left alone.
        EXPECT_EQ(run.ticks, runTenMinutes(0s, c.asleep).ticks);
    }
}

TEST(Overlay, SeventeenthReplyIsDroppedAndSixteenStayInOrder) {
    Rig r;
    std::string want;
    for (int i = 0; i < 16; ++i) {
        r.ov.handle(timerMsg("timer.start", "t" + std::to_string(i), 0));
        want += (i ? ",ack:t" : "ack:t") + std::to_string(i);
    }
    ASSERT_EQ(r.ov.currentPhase(), phaseVrel);
    r.ov.dismiss();                               // clicked while nobody takes replies
    EXPECT_EQ(r.ov.currentPhase(), phaseHidden);  // the overlay goes on as if it had been sent
    EXPECT_FALSE(r.ov.send(timerMsg("ack", "x")));
    EXPECT_EQ(r.takeOut(), want);
    EXPECT_TRUE(r.ov.send(timerMsg("ack", "x")));
}

TEST(Overlay, PostQueuesWakesAndHandlePendingKeepsOrder) {
    Rig r;
    for (int i = 0; i < 16; ++i) r.ov.post(timerMsg("timer.start", "t" + std::to_string(i), 30));
    EXPECT_EQ(r.view.wakes, 16);
    EXPECT_EQ(r.ov.current(), std::nullopt);  // nothing is handled on the posting side

    // A seventeenth post waits until the overlay thread has taken messages.
    auto late = std::async(std::launch::async, [&] { r.ov.post(timerMsg("timer.start", "t16", 30)); });
    EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
    r.ov.handlePending();
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    std::string want;
    for (int i = 0; i < 16; ++i) want += (i ? ",ack:t" : "ack:t") + std::to_string(i);
    // The late message may already have been taken by that same drain, its "ack" then dropped
    // behind the sixteen; either way it is handled last.
    EXPECT_EQ(r.takeOut(), want);
    r.ov.handlePending();
    EXPECT_EQ(r.view.wakes, 17);
    EXPECT_EQ(r.shown(), "t16/");
    r.takeOut();
    r.ov.handlePending();  // a wake-up that finds nothing does nothing
    EXPECT_EQ(r.takeOut(), "");
}

TEST(Overlay, PostWaitingOnAFullQueueReturnsWhenItsStopComes) {
    Rig r;
    for (int i = 0; i < 16; ++i) r.ov.post(timerMsg("timer.start", "t" + std::to_string(i), 30));
    std::stop_source session;
    auto late = std::async(std::launch::async,
                           [&] { r.ov.post(timerMsg("timer.start", "late", 30), session.get_token()); });
    EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
    session.request_stop();
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.ov.in.size(), 16u);  // the late message is dropped
    EXPECT_EQ(r.view.wakes, 16);
}

// No window: nothing ever takes from `in`. Messages are dropped at once, with one log line in all,
// and a post that was already waiting is let go.
TEST(Overlay, WithNoWindowPostDropsEverythingWithOneLogLine) {
    std::vector<std::string> lines;
    std::mutex m;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    Rig r;
    for (int i = 0; i < 16; ++i) r.ov.post(timerMsg("timer.start", "t" + std::to_string(i), 30));
    auto waiting = std::async(std::launch::async, [&] { r.ov.post(timerMsg("timer.start", "w", 30)); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    r.ov.windowMissing("cannot create its window: error 8");
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    r.ov.windowMissing("again");
    for (int i = 0; i < 100; ++i) r.ov.post(timerMsg("timer.start", "x", 30));
    EXPECT_LE(r.ov.in.size(), 1u);
    setLogSink({});
    std::lock_guard lock(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("overlay: no window (cannot create its window: error 8); timer messages are dropped\n"),
              std::string::npos)
        << lines[0];
}

TEST(Overlay, AccentFollows400msSlotsOfTheWallClock) {
    const WallTime epoch{};
    struct Case {
        phase p;
        Duration at;
        bool want;
    } cases[] = {
        {phaseBig, 0ms, true},       {phaseBig, 399ms, true},  {phaseBig, 400ms, false},
        {phaseBig, 799ms, false},    {phaseBig, 800ms, true},  {phaseBig, 1'700'000'000'400ms, false},
        {phaseVrel, 400ms, true},    {phaseVrel, 800ms, true}, {phaseSmall, 800ms, false},
        {phaseHidden, 800ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.p) + " at " + std::to_string(c.at.count()));
        Rig r;
        r.wall = epoch + c.at;
        r.now = TimePoint(c.at + 400ms);  // the countdown's clock in a slot of the other parity
        // 5 s left is the big card, 0 s the banner, 30 s the small card.
        const std::int64_t secs = c.p == phaseBig ? 5 : c.p == phaseVrel ? 0 : 30;
        if (c.p != phaseHidden) r.ov.handle(timerMsg("timer.start", "a", secs));
        ASSERT_EQ(r.ov.currentPhase(), c.p);
        EXPECT_EQ(r.ov.accent(), c.want);
    }
}

TEST(Overlay, CountText) {
    struct Case {
        std::int64_t secs;
        const char* want;
    } cases[] = {{125, "2:05"}, {9, "0:09"}, {60, "1:00"}, {59, "0:59"}, {3600, "60:00"}, {86400, "1440:00"}};
    for (const Case& c : cases) {
        Rig r;
        r.ov.handle(timerMsg("timer.start", "a", c.secs));
        EXPECT_EQ(r.ov.countText(), c.want);
        r.ov.handle(timerMsg("timer.cancel", "a"));  // hidden: rem keeps its last value
        EXPECT_EQ(r.ov.countText(), c.want);
    }
    Rig fresh;
    EXPECT_EQ(fresh.ov.countText(), "0:00");
    fresh.ov.handle(timerMsg("timer.start", "a", 0));
    EXPECT_EQ(fresh.ov.countText(), "VREL!");
}

TEST(Overlay, WorksWithoutChimeOrView) {
    TimePoint now = T;
    Overlay ov([&] { return now; });
    ov.post(timerMsg("timer.start", "a", 2));
    ov.handlePending();
    now += 2s;
    ov.tick();
    EXPECT_EQ(ov.currentPhase(), phaseVrel);
    ov.dismiss();
    EXPECT_EQ(ov.currentPhase(), phaseHidden);
    EXPECT_EQ(ov.out.size(), 2u);

    // Attached later, as the window appears only once the overlay thread runs.
    RecordingView view;
    int chimes = 0;
    ov.attach(&view);
    ov.setChime([&] { ++chimes; });
    ov.post(timerMsg("timer.start", "b", 5));
    ov.handlePending();
    EXPECT_EQ(view.wakes, 1);
    EXPECT_EQ(chimes, 1);
    EXPECT_EQ(view.events, std::vector<std::string>{"layout"});
}

// The 250 ms tick runs from the first draw of a countdown until the window is hidden, and is
// started once however many messages and ticks come in between.
TEST(Overlay, TickRunsOnlyWhileACountdownIsShown) {
    struct Step {
        const char* event;  // "start ID SECS", "update ID SECS", "cancel ID", "dismiss", "tick"
        bool ticking;
        int starts, stops;
    } steps[] = {
        {"tick", false, 0, 0},  // nothing shown: no timer
        {"update a 30", false, 0, 0}, {"start a 30", true, 1, 0}, {"update a 20", true, 1, 0},
        {"tick", true, 1, 0},         {"start b 40", true, 1, 0},  // replaced, still shown: the period goes on
        {"cancel a", true, 1, 0},                                  // not the current timer
        {"cancel b", false, 1, 1},    {"tick", false, 1, 1},      {"start c 0", true, 2, 1},  // straight to the banner
        {"dismiss", false, 2, 2},     {"start d 5", true, 3, 2},
    };
    Rig r;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.event);
        char verb[16] = {}, id[16] = {};
        long long secs = 0;
        std::sscanf(st.event, "%15s %15s %lld", verb, id, &secs);
        const std::string v = verb;
        if (v == "tick") {
            r.ov.tick();
        } else if (v == "dismiss") {
            r.ov.dismiss();
        } else {
            r.ov.handle(timerMsg("timer." + v, id, secs, "text"));
        }
        EXPECT_EQ(r.view.ticking, st.ticking);
        EXPECT_EQ(r.ov.ticking(), st.ticking);
        EXPECT_EQ(r.view.timerStarts, st.starts);
        EXPECT_EQ(r.view.timerStops, st.stops);
    }
}

// Ticks every 250 ms through a minute boundary: one repaint per tick, the card grows for three
// seconds with one chime, then shrinks back.
TEST(Overlay, CardRepaintsEveryTickAndPulsesAtTheMinute) {
    Rig r;
    r.ov.handle(timerMsg("timer.start", "a", 62, "Tea"));  // 1:02 at T: 1:00 is reached at T + 2 s
    ASSERT_EQ(r.takeView(), "layout");
    ASSERT_EQ(r.chimes, 1);
    r.chimes = 0;
    std::string seen;
    std::vector<std::pair<Duration, phase>> phases;
    for (r.now = T + 250ms; r.now <= T + 6s; r.now += 250ms) {
        r.ov.tick();
        phases.push_back({r.now - T, r.ov.currentPhase()});
    }
    // 24 ticks, each with exactly one draw; layouts where the phase changes.
    const std::string views = r.takeView();
    EXPECT_EQ(std::count(views.begin(), views.end(), ',') + 1, 24) << views;
    EXPECT_EQ(r.chimes, 1);
    for (const auto& [at, p] : phases) {
        const phase want = at >= 2s && at < 5s ? phaseBig : phaseSmall;
        EXPECT_EQ(p, want) << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
    std::string want;
    for (const auto& [at, p] : phases) {
        const bool changed = at == 2s || at == 5s;
        want += (want.empty() ? "" : ",") + std::string(changed ? "layout" : "draw");
    }
    EXPECT_EQ(views, want);
    EXPECT_TRUE(r.view.ticking);
}

// Whatever waits on `in` at a wake-up is handled in order and shown once: at most one chime, one
// draw (or hide), every "ack" queued, and the window left with the last state.
TEST(Overlay, OneWakeUpShowsABurstOnce) {
    struct Case {
        std::vector<const char*> burst;  // "start|update|cancel ID SECS"
        const char* out;
        int chimes;
        const char* view;
        const char* shown;
        const char* count;
    } cases[] = {
        {{"start a 90", "start b 90", "start c 90", "start d 90"}, "ack:a,ack:b,ack:c,ack:d", 1, "layout", "d/d", "1:30"},
        {{"start a 90", "update a 80", "update a 70", "update a 30"}, "ack:a", 1, "layout", "a/a", "0:30"},
        {{"start a 0", "start b 0"}, "ack:a,ack:b", 1, "layout", "b/b", "VREL!"},  // two done chimes in one
        {{"start a 90", "cancel a 0"}, "ack:a", 1, "hide", "", "1:30"},
        {{"start a 90", "cancel a 0", "start b 30"}, "ack:a,ack:b", 1, "layout", "b/b", "0:30"},
        {{"update x 5", "cancel x 0"}, "", 0, "", "", "0:00"},  // nothing current: nothing shown
        {{"start a 90", "start a 20", "start a 5"}, "ack:a,ack:a,ack:a", 1, "layout", "a/a", "0:05"},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const char* e : c.burst) name += std::string(e) + "; ";
        SCOPED_TRACE(name);
        Rig r;
        for (const char* e : c.burst) {
            char verb[16] = {}, id[16] = {};
            long long secs = 0;
            std::sscanf(e, "%15s %15s %lld", verb, id, &secs);
            r.ov.post(timerMsg(std::string("timer.") + verb, id, secs, id));
        }
        r.ov.handlePending();
        EXPECT_EQ(r.takeOut(), c.out);
        EXPECT_EQ(r.chimes, c.chimes);
        EXPECT_EQ(r.takeView(), c.view);
        EXPECT_EQ(r.shown(), c.shown);
        EXPECT_EQ(r.ov.countText(), c.count);
    }
}

TEST(Overlay, AckIsQueuedBeforeTheChime) {
    for (int n : {1, 5}) {
        SCOPED_TRACE(n);
        TimePoint now = T;
        std::vector<std::size_t> waitingAtChime;
        RecordingView view;
        Overlay ov([&] { return now; }, {}, &view);
        ov.setChime([&] { waitingAtChime.push_back(ov.out.size()); });
        for (int i = 0; i < n; ++i) ov.post(timerMsg("timer.start", "t" + std::to_string(i), 30));
        ov.handlePending();
        EXPECT_EQ(waitingAtChime, std::vector<std::size_t>{static_cast<std::size_t>(n)});
    }
}

// A producer as fast as the session's read loop against an overlay thread that waits for wake-ups:
// `post` waits while 16 are queued, every message is handled in order, and the window ends showing
// the last state with far fewer draws than messages.
TEST(Overlay, FloodEndsShowingTheLastState) {
    constexpr int total = 20000;
    Rig r;
    std::atomic<bool> done{false};
    std::atomic<int> acks{0};
    std::jthread overlayThread([&] {
        while (!done) {
            const auto seen = r.view.woken.generation();
            r.ov.handlePending();
            while (r.ov.out.tryTake()) ++acks;  // the link thread's part
            if (!done) r.view.woken.waitChangeUntil(seen, {}, std::chrono::steady_clock::now() + 50ms);
        }
        r.ov.handlePending();
        while (r.ov.out.tryTake()) ++acks;
    });
    r.ov.post(timerMsg("timer.start", "flood", 3600, "Flood"));
    for (int i = 1; i < total; ++i) {
        // Mostly updates of the shown timer, and every hundredth a re-arming start.
        const std::int64_t secs = 3600 - i % 3000;
        r.ov.post(timerMsg(i % 100 == 0 ? "timer.start" : "timer.update", "flood", secs));
    }
    r.ov.post(timerMsg("timer.update", "flood", 125));
    done = true;
    r.view.woken.notify();
    overlayThread.join();

    EXPECT_EQ(r.ov.in.size(), 0u);
    // `out` holds 16 and drops the rest by design; the first 16 always fit.
    EXPECT_GE(acks, 16);
    EXPECT_LE(acks, 1 + (total - 1) / 100);
    EXPECT_EQ(r.shown(), "flood/Flood");
    EXPECT_EQ(r.ov.countText(), "2:05");
    EXPECT_EQ(r.ov.currentPhase(), phaseSmall);
    ASSERT_FALSE(r.view.events.empty());
    EXPECT_LE(r.view.events.size(), static_cast<std::size_t>(r.view.wakes.load()));
    EXPECT_EQ(r.chimes, 1);  // the start; re-arms and updates within the minute never ring
}

TEST(Overlay, SpeaksAtTheChimesAndTheLastTenSecondsAndDescribesEachChange) {
    Rig r;
    r.ov.handle(timerMsg("timer.start", "a", 125, "Reading"));
    for (r.now = T; r.now <= T + 127s; r.now += 250ms) r.ov.tick();
    const std::vector<std::string> said{
        "polite: Reading, 2 minutes 5 seconds left",
        "polite: Reading, 2 minutes left",
        "polite: Reading, 1 minute left",
        "polite: Reading, 10 seconds left",
        "assertive: Time is up: Reading",
    };
    EXPECT_EQ(r.view.announced, said);
    EXPECT_EQ(r.chimes, 4);  // the last ten seconds are announced but not chimed

    // One text per whole second shown and one for the banner, never the same twice in a row,
    // although the window was drawn four times a second.
    const auto& d = r.view.described;
    ASSERT_EQ(d.size(), 126u);
    EXPECT_EQ(d.front(), "Reading, 2 minutes 5 seconds left");
    EXPECT_EQ(d[124], "Reading, 1 second left");
    EXPECT_EQ(d.back(), "Time is up: Reading");
    EXPECT_EQ(std::adjacent_find(d.begin(), d.end()), d.end());

    r.ov.dismiss();
    EXPECT_EQ(r.view.described.back(), "vrel");
    EXPECT_EQ(r.view.announced.size(), said.size());
}

TEST(Overlay, SpeaksOnceWhenMomentsMeet) {
    struct Case {
        const char* what;
        std::vector<Msg> msgs;
        std::vector<std::string> want;
    } cases[] = {
        // The start and the last ten seconds at once: one announcement.
        {"short timer", {timerMsg("timer.start", "a", 8, "Tea")}, {"polite: Tea, 8 seconds left"}},
        // A timer started at zero chimes once, at its first tick, and is announced once.
        {"at zero", {timerMsg("timer.start", "a", 0, "Tea")}, {"assertive: Time is up: Tea"}},
        // A re-based timer is no new moment; a new one is, even in the same phase.
        {"re-based then new",
         {timerMsg("timer.start", "a", 30, "Tea"), timerMsg("timer.start", "a", 40, "x"),
          timerMsg("timer.start", "b", 30, "Cake")},
         {"polite: Tea, 30 seconds left", "polite: Cake, 30 seconds left"}},
        // Back above ten seconds and into them again: said again.
        {"update into the last ten twice",
         {timerMsg("timer.start", "a", 30, "Tea"), timerMsg("timer.update", "a", 9), timerMsg("timer.update", "a", 40),
          timerMsg("timer.update", "a", 5)},
         {"polite: Tea, 30 seconds left", "polite: Tea, 9 seconds left", "polite: Tea, 5 seconds left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        for (const Msg& m : c.msgs) r.ov.handle(m);
        EXPECT_EQ(r.view.announced, c.want);
    }
}

TEST(Overlay, WithAnimationsOffTheBigCardIsSteady) {
    Rig r;
    bool animations = false;
    r.ov.setAnimations([&] { return animations; });
    r.ov.handle(timerMsg("timer.start", "a", 65));
    r.now = T + 5s;  // the 1:00 pulse
    r.ov.tick();
    ASSERT_EQ(r.ov.currentPhase(), phaseBig);
    EXPECT_EQ(r.chimes, 2);  // the pulse still chimes
    std::string seen;
    for (int i = 0; i < 8; ++i, r.wall += 100ms) seen += r.ov.accent() ? 'A' : '.';
    EXPECT_EQ(seen, "AAAAAAAA");
    animations = true;  // the setting is read at every paint
    seen.clear();
    for (int i = 0; i < 8; ++i, r.wall += 100ms) seen += r.ov.accent() ? 'A' : '.';
    EXPECT_NE(seen.find('.'), std::string::npos);
    EXPECT_NE(seen.find('A'), std::string::npos);
}
