#include "core/nudge.h"
#include "core/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "ws_test_pipe.h"

using namespace vrel;
using namespace vrel::wstest;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    LinkNudge::Clock fn() {
        return [this] { return t; };
    }
};

}  // namespace

TEST(LinkNudge, EndsOnlyAHeldSessionAndReportsWhyOnRelease) {
    LinkNudge nudge;
    {
        // Nothing held: nothing to end.
        EXPECT_FALSE(nudge.resumed());
        EXPECT_FALSE(nudge.networkChanged());
    }
    {
        std::stop_source cancel;
        LinkNudge::Hold hold(&nudge, cancel);
        EXPECT_TRUE(nudge.resumed());
        EXPECT_TRUE(cancel.stop_requested());
        EXPECT_FALSE(nudge.resumed());  // already ending: raised once, reason kept
        EXPECT_EQ(hold.release(), "resumed from sleep");
        EXPECT_EQ(hold.release(), "");
    }
    {
        // The watchdog (or a failed read) came first: that ending keeps its own error.
        std::stop_source cancel;
        LinkNudge::Hold hold(&nudge, cancel);
        cancel.request_stop();
        EXPECT_FALSE(nudge.resumed());
        EXPECT_EQ(hold.release(), "");
    }
    {
        // A released hold is never raised.
        std::stop_source cancel;
        LinkNudge::Hold hold(&nudge, cancel);
        EXPECT_EQ(hold.release(), "");
        EXPECT_FALSE(nudge.resumed());
        EXPECT_FALSE(cancel.stop_requested());
    }
    {
        // An old hold that lets go late leaves the new session's hold in place.
        std::stop_source first, second;
        auto old = std::make_unique<LinkNudge::Hold>(&nudge, first);
        LinkNudge::Hold current(&nudge, second);
        old.reset();
        EXPECT_TRUE(nudge.resumed());
        EXPECT_FALSE(first.stop_requested());
        EXPECT_TRUE(second.stop_requested());
        EXPECT_EQ(current.release(), "resumed from sleep");
    }
    {
        // No nudge at all (tests, or a platform without one).
        std::stop_source cancel;
        LinkNudge::Hold hold(nullptr, cancel);
        EXPECT_EQ(hold.release(), "");
    }
}

TEST(LinkNudge, AddressChangesEndAtMostOneSessionPerQuietPeriod) {
    // Each step: the time (seconds), whether a fresh session holds the nudge, the event, and
    // whether it ended that session.
    struct Step {
        double at;
        bool connected;
        bool resume;
        bool ends;
    };
    const Step steps[] = {
        {0.0, false, false, false},  // dialling: left alone, and no quiet period begins
        {0.5, true, false, true},    // the first change of a burst ends the session
        {0.6, true, false, false},   // the rest of the burst, even with a new session up
        {3.0, true, false, false},
        {5.49, true, false, false},
        {5.5, true, false, true},    // five seconds after the ending: a change counts again
        {6.0, true, true, true},     // a resume is never held back
        {8.0, true, false, false},   // and starts a quiet period of its own
        {11.0, true, false, true},
    };
    FakeClock clock;
    LinkNudge nudge(clock.fn(), 5s);
    for (const Step& s : steps) {
        clock.t = std::chrono::steady_clock::time_point{} +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s.at));
        std::stop_source cancel;
        std::optional<LinkNudge::Hold> hold;
        if (s.connected) hold.emplace(&nudge, cancel);
        const bool ended = s.resume ? nudge.resumed() : nudge.networkChanged();
        EXPECT_EQ(ended, s.ends) << "at " << s.at;
        EXPECT_EQ(cancel.stop_requested(), s.ends) << "at " << s.at;
        if (hold) {
            EXPECT_EQ(hold->release(), s.ends ? (s.resume ? "resumed from sleep" : "network changed") : "");
        }
    }
}

// The whole link in memory: the production supervisor and sessions against a service that accepts
// every handshake and then stays silent. Waits are real (the 1 s back-off).
TEST(LinkNudge, TheSupervisorReconnectsAfterOneSecondAndABurstReconnectsOnce) {
    struct Store : TokenStore {
        Result<std::string> read() override { return {"tok", {}}; }
        Error write(std::string_view) override { return {}; }
        Error remove() override { return {}; }
    } store;
    Overlay ov;
    SignalQueue repair(1);
    LinkNudge nudge;
    std::stop_source stop;

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    int dials = 0;
    auto record = [&](std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    };
    auto connectedCount = [&] { return std::count(events.begin(), events.end(), "status Connected on"); };
    auto waitConnected = [&](long n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return connectedCount() >= n; });
    };

    // The same key on every dial, so that every answer can be written in advance.
    const std::string zeroKey = "AAAAAAAAAAAAAAAAAAAAAA==";
    LinkDeps d;
    d.serverURL = "http://svc.test:8080";
    d.repair = &repair;
    d.store = &store;
    d.nudge = &nudge;
    d.hostName = [] { return std::string("pc"); };
    d.askCode = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    d.dial.random = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), std::uint8_t{0}); };
    d.dial.dialer = [&](const std::string&, std::uint16_t, net::Security, std::stop_token) -> Result<net::StreamPtr> {
        {
            std::lock_guard lock(m);
            ++dials;
        }
        Pipe p;
        p.toClient->put(bytes(goodAnswer(zeroKey)));
        return {std::make_unique<PipeStream>(p), {}};
    };
    d.log = [&](std::string_view line) { record("log " + std::string(line)); };
    SetStatus setStatus = [&](std::string_view title, bool on) {
        record("status " + std::string(title) + (on ? " on" : " off"));
    };

    std::jthread link([&] { run(ov, setStatus, d, stop.get_token()); });
    ASSERT_TRUE(waitConnected(1));

    // A burst of address changes from several notification threads at once.
    std::atomic<int> ended{0};
    {
        std::vector<std::jthread> burst;
        for (int t = 0; t < 4; ++t) {
            burst.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    if (nudge.networkChanged()) ++ended;
                }
            });
        }
    }
    EXPECT_EQ(ended.load(), 1);
    ASSERT_TRUE(waitConnected(2));
    EXPECT_FALSE(nudge.networkChanged());  // the burst's tail meets the new session: kept

    EXPECT_TRUE(nudge.resumed());
    ASSERT_TRUE(waitConnected(3));
    stop.request_stop();
    link.join();

    const std::string connecting = "status Connecting\u2026 off";
    const std::string offline = "status Offline, reconnecting\u2026 off";
    EXPECT_EQ(events, (std::vector<std::string>{
                          connecting, "status Connected on", "log disconnected: network changed; retry in 1s",
                          offline, connecting, "status Connected on",
                          "log disconnected: resumed from sleep; retry in 1s", offline, connecting,
                          "status Connected on"}));
    EXPECT_EQ(dials, 3);
}
