#include "core/overlay.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    void wake() override { ++wakes; }

    std::vector<std::string> events;  // overlay thread only
    std::atomic<int> wakes{0};
};

Msg timerMsg(std::string type, std::string id, std::int64_t rem = 0, std::string text = "") {
    Msg m;
    m.Type = std::move(type);
    m.TimerID = std::move(id);
    m.Message = std::move(text);
    m.RemainingS = rem;
    return m;
}

// A controller with a hand-set clock, a chime counter and a recording view.
struct Rig {
    TimePoint now = T;
    int chimes = 0;
    RecordingView view;
    Overlay ov{[this] { return now; }, [this] { ++chimes; }, &view};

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
        case phaseVrel:
            r.now = T + 125s;
            break;
        default:
            break;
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

TEST(Overlay, SeventeenthReplyIsDroppedAndSixteenStayInOrder) {
    Rig r;
    std::string want;
    for (int i = 0; i < 16; ++i) {
        r.ov.handle(timerMsg("timer.start", "t" + std::to_string(i), 0));
        want += (i ? ",ack:t" : "ack:t") + std::to_string(i);
    }
    ASSERT_EQ(r.ov.currentPhase(), phaseVrel);
    r.ov.dismiss();  // clicked while nobody takes replies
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
    auto late = std::async(std::launch::async, [&] { r.ov.post(timerMsg("timer.start", "late", 30), session.get_token()); });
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
    const TimePoint epoch{};
    struct Case {
        phase p;
        Duration at;
        bool want;
    } cases[] = {
        {phaseBig, 0ms, true},     {phaseBig, 399ms, true},  {phaseBig, 400ms, false},
        {phaseBig, 799ms, false},  {phaseBig, 800ms, true},  {phaseBig, 1'700'000'000'400ms, false},
        {phaseVrel, 400ms, true},  {phaseVrel, 800ms, true}, {phaseSmall, 800ms, false},
        {phaseHidden, 800ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.p) + " at " + std::to_string(c.at.count()));
        Rig r;
        r.now = epoch + c.at;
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
