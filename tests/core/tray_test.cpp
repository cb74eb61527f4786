#include "core/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vrel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::uint8_t> onBytes{1, 1, 1};
const std::vector<std::uint8_t> offBytes{0, 0};

// Records every call as one line and hands out choices queued by the test.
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
    std::optional<MenuItem> waitChoice(std::stop_token st) override {
        std::unique_lock lock(m_);
        waiting_ = true;
        cv_.notify_all();
        bool got = cv_.wait(lock, st, [&] { return !choices_.empty(); });
        waiting_ = false;
        if (!got) return std::nullopt;
        MenuItem item = choices_.front();
        choices_.pop_front();
        return item;
    }
    void quit() override { record("quit"); }

    void choose(MenuItem item) {
        {
            std::lock_guard g(m_);
            choices_.push_back(item);
        }
        cv_.notify_all();
    }
    // True once the menu task has handled every queued choice and waits again.
    bool waitIdle() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 5s, [&] { return choices_.empty() && waiting_; });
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
    std::condition_variable_any cv_;
    std::vector<std::string> calls_;
    std::deque<MenuItem> choices_;
    int nextId_ = 0;
    bool waiting_ = false;
};

constexpr MenuItem statusItem{0}, repairItem{1}, quitItem{2};

struct TrayMenuTest : ::testing::Test {
    FakeTray tray;
    SignalQueue repair{1};
    TrayMenu menu{tray, repair, {onBytes, offBytes}};
    StatusCallback status;

    void SetUp() override {
        menu.ready([&](StatusCallback s) {
            tray.setTooltip("supervisor started");
            status = std::move(s);
        });
    }
};

TEST_F(TrayMenuTest, ReadyHandlerFillsMenuInOrderThenStartsSupervisor) {
    std::vector<std::string> want{
        "icon off",
        "tooltip vrel",
        "add Starting\u2026 | ",
        "disable 0",
        "add Re-pair\u2026 | Pair this PC with a different child",
        "add Quit | ",
        "tooltip supervisor started",
    };
    EXPECT_EQ(tray.calls(), want);
    ASSERT_TRUE(status);
}

TEST_F(TrayMenuTest, SetStatusSetsTitleTooltipAndIconOnEveryCall) {
    tray.clearCalls();
    status("Connected", true);
    status("Connected", true);
    status("Offline, reconnecting\u2026", false);
    std::vector<std::string> want{
        "title 0 Connected", "tooltip vrel: Connected", "icon on",
        "title 0 Connected", "tooltip vrel: Connected", "icon on",
        "title 0 Offline, reconnecting\u2026", "tooltip vrel: Offline, reconnecting\u2026", "icon off",
    };
    EXPECT_EQ(tray.calls(), want);
}

TEST_F(TrayMenuTest, SeveralRepairChoicesLeaveOneSignalAndNeverBlock) {
    for (int i = 0; i < 3; ++i) tray.choose(repairItem);
    ASSERT_TRUE(tray.waitIdle());
    EXPECT_EQ(repair.size(), 1u);
    ASSERT_TRUE(repair.tryTake());

    // Once taken, the next click queues a signal again.
    tray.choose(repairItem);
    ASSERT_TRUE(tray.waitIdle());
    EXPECT_EQ(repair.size(), 1u);
}

TEST_F(TrayMenuTest, QuitAsksTheFacilityAndOtherItemsDoNothing) {
    tray.clearCalls();
    tray.choose(statusItem);
    tray.choose(quitItem);
    ASSERT_TRUE(tray.waitIdle());
    EXPECT_EQ(tray.calls(), std::vector<std::string>{"quit"});
    EXPECT_EQ(repair.size(), 0u);
}

}  // namespace
}  // namespace vrel
