#include "core/tray.h"
#include "core/overlay.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vrel {
namespace {

const std::vector<std::uint8_t> onBytes{1, 1, 1};
const std::vector<std::uint8_t> offBytes{0, 0};

// Records every call as one line and hands the test's choices to the menu's handler.
class FakeTray : public TrayFacility {
public:
    void setIcon(const std::vector<std::uint8_t>& ico) override {
        record(ico == onBytes ? "icon on" : ico == offBytes ? "icon off" : "icon ?");
    }
    void setTooltip(std::string_view text) override { record("tooltip " + std::string(text)); }
    MenuItem addItem(std::string_view title, std::string_view tooltip) override {
        std::lock_guard g(m_);
        calls_.push_back("add " + std::string(title) + " | " + std::string(tooltip));
        return MenuItem{nextId_++};
    }
    void disable(MenuItem item) override { record("disable " + std::to_string(item.id)); }
    void setTitle(MenuItem item, std::string_view title) override {
        record("title " + std::to_string(item.id) + " " + std::string(title));
    }
    void onChoice(std::function<void(MenuItem)> handler) override {
        std::lock_guard g(m_);
        onChoice_ = std::move(handler);
    }
    void setShown(MenuItem item, bool shown) override { record((shown ? "show " : "hide ") + std::to_string(item.id)); }
    void quit() override { record("quit"); }

    // The user picks `item`: the handler runs at once, as on the facility's own thread.
    void choose(MenuItem item) {
        std::function<void(MenuItem)> handler;
        {
            std::lock_guard g(m_);
            handler = onChoice_;
        }
        ASSERT_TRUE(handler) << "no choice handler";
        handler(item);
    }
    std::vector<std::string> calls() {
        std::lock_guard g(m_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard g(m_);
        calls_.clear();
    }

private:
    void record(std::string line) {
        std::lock_guard g(m_);
        calls_.push_back(std::move(line));
    }

    std::mutex m_;
    std::vector<std::string> calls_;
    std::function<void(MenuItem)> onChoice_;
    int nextId_ = 0;
};

constexpr MenuItem statusItem{0}, repairItem{1}, quitItem{2};

struct TrayMenuTest : ::testing::Test {
    FakeTray tray;
    SignalQueue repair{1};
    TrayMenu menu{tray, repair, {onBytes, offBytes}};

    void SetUp() override { menu.ready(); }
};

// The icon and the tooltip are the facility's from the menu's making on, before it runs, and
// the ready handler leaves them alone.
TEST_F(TrayMenuTest, TheFacilityGetsItsLookOnceThenTheReadyHandlerFillsTheMenuInOrder) {
    std::vector<std::string> want{
        "icon off",
        "tooltip vrel",
        "add Starting\u2026 | ",
        "disable 0",
        "add Re-pair\u2026 | Pair this PC with a different child",
        "add Quit | ",
    };
    EXPECT_EQ(tray.calls(), want);
}

TEST_F(TrayMenuTest, SetStatusSetsTitleTooltipAndIconOnEveryCall) {
    tray.clearCalls();
    menu.setStatus("Connected", true);
    menu.setStatus("Connected", true);
    menu.setStatus("Offline, reconnecting\u2026", false);
    std::vector<std::string> want{
        "title 0 Connected",
        "tooltip vrel: Connected",
        "icon on",
        "title 0 Connected",
        "tooltip vrel: Connected",
        "icon on",
        "title 0 Offline, reconnecting\u2026",
        "tooltip vrel: Offline, reconnecting\u2026",
        "icon off",
    };
    EXPECT_EQ(tray.calls(), want);
}

TEST_F(TrayMenuTest, SeveralRepairChoicesLeaveOneSignalAndNeverBlock) {
    for (int i = 0; i < 3; ++i) tray.choose(repairItem);
    EXPECT_EQ(repair.size(), 1u);
    ASSERT_TRUE(repair.tryTake());

    // Once taken, the next click queues a signal again.
    tray.choose(repairItem);
    EXPECT_EQ(repair.size(), 1u);
}

TEST_F(TrayMenuTest, QuitAsksTheFacilityAndOtherItemsDoNothing) {
    tray.clearCalls();
    tray.choose(statusItem);
    tray.choose(quitItem);
    EXPECT_EQ(tray.calls(), std::vector<std::string>{"quit"});
    EXPECT_EQ(repair.size(), 0u);
}

Msg timerMsg(const char* type, const char* id, std::int64_t secs) {
    Msg m;
    m.Type = type;
    m.TimerID = id;
    m.RemainingS = secs;
    return m;
}

std::string replies(Overlay& ov) {
    std::string s;
    while (auto m = ov.out.tryTake()) s += (s.empty() ? "" : ",") + m->Type + ":" + m->TimerID;
    return s;
}

// The controller and the menu together, as the agent wires them; the test plays the overlay
// thread by calling handle and handlePending itself.
struct GotItTest : ::testing::Test {
    FakeTray tray;
    SignalQueue repair{1};
    TimePoint now = TimePoint(std::chrono::seconds(1'750'000'000));
    Overlay ov{[this] { return now; }};
    TrayMenu menu{tray, repair, {onBytes, offBytes}};
    static constexpr MenuItem gotIt{0};

    void SetUp() override {
        menu.followBanner(ov);
        menu.ready();
    }
};

TEST_F(GotItTest, FirstItemIsShownOnlyWithTheBanner) {
    std::vector<std::string> want{
        "icon off",
        "tooltip vrel",
        "add Got it | ",
        "hide 0",
        "add Starting\u2026 | ",
        "disable 1",
        "add Re-pair\u2026 | Pair this PC with a different child",
        "add Quit | ",
    };
    EXPECT_EQ(tray.calls(), want);

    struct Step {
        const char* what;
        Msg m;
        std::vector<std::string> calls;
    } steps[] = {
        {"a card", timerMsg("timer.start", "a", 30), {}},
        {"the banner", timerMsg("timer.update", "a", 0), {"show 0"}},
        {"a new timer's card", timerMsg("timer.start", "b", 30), {"hide 0"}},
        {"its banner", timerMsg("timer.start", "b", 0), {"show 0"}},
        {"cancelled", timerMsg("timer.cancel", "b", 0), {"hide 0"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        tray.clearCalls();
        ov.handle(s.m);
        EXPECT_EQ(tray.calls(), s.calls);
    }
}

TEST_F(GotItTest, ChoosingItDismissesTheBannerItWasShownFor) {
    ov.handle(timerMsg("timer.start", "a", 0));
    ASSERT_EQ(ov.currentPhase(), phaseVrel);
    EXPECT_EQ(replies(ov), "ack:a");
    tray.clearCalls();

    tray.choose(gotIt);
    ov.handlePending();  // the wake-up on the overlay thread
    EXPECT_EQ(replies(ov), "dismiss:a");
    EXPECT_EQ(ov.currentPhase(), phaseHidden);
    EXPECT_EQ(tray.calls(), std::vector<std::string>{"hide 0"});

    // Chosen from a menu opened before another timer replaced the banner: that timer stays.
    ov.handle(timerMsg("timer.start", "b", 0));
    tray.choose(gotIt);
    ov.post(timerMsg("timer.start", "c", 30));
    ov.handlePending();
    EXPECT_EQ(replies(ov), "ack:b,ack:c");
    EXPECT_EQ(ov.currentPhase(), phaseSmall);

    // With no banner the item does nothing.
    tray.choose(gotIt);
    ov.handlePending();
    EXPECT_EQ(replies(ov), "");
    EXPECT_EQ(ov.currentPhase(), phaseSmall);
}

}  // namespace
}  // namespace vrel
