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

// The whole link in memory, as the process wires it: a token in the file, no pairing dialog, and
// the nudge the platform would feed. Each test hands in its own dialer and log.
struct LinkParts {
    struct Store : TokenStore {
        Result<std::string> read() override { return {"tok", {}}; }
        Error write(std::string_view) override { return {}; }
        Error remove() override { return {}; }
    } store;
    Overlay ov{[] { return TimePoint{}; }};  // its clock is never looked at here
    SignalQueue repair{1};
    LinkNudge nudge;
    std::stop_source stop;

    LinkConfig link() {
        LinkConfig d;
        d.serverURL = "http://svc.test:8080";
        d.repair = &repair;
        d.store = &store;
        d.nudge = &nudge;
        d.hostName = [] { return std::string("pc"); };
        d.askCode = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        return d;
    }
};

}  // namespace

TEST(LinkNudge, EndsOnlyAHeldSessionAndReportsWhyOnRelease) {
    LinkNudge nudge;
    {
        // Nothing held: nothing to end.
        EXPECT_FALSE(nudge.resumed());
        EXPECT_FALSE(nudge.addressChanged({AddressChange::Kind::deleted, ""}));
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

TEST(LinkNudge, AddressTexts) {
    const std::pair<const char*, bool> linkLocal[] = {
        {"169.254.7.1", true},        {"169.25.7.1", false}, {"fe80::1", true},      {"FEBF::1", true},
        {"fec0::1", false},           {"fe8::1", false},     {"2001:db8::1", false}, {"192.0.2.1", false},
        {"::ffff:169.254.0.9", true}, {"", false},
    };
    for (const auto& [ip, expected] : linkLocal) EXPECT_EQ(isLinkLocal(ip), expected) << ip;

    EXPECT_TRUE(sameAddress("2001:DB8::a", "2001:db8::A"));
    EXPECT_TRUE(sameAddress("::ffff:192.0.2.1", "192.0.2.1"));
    EXPECT_FALSE(sameAddress("192.0.2.1", "192.0.2.10"));
    EXPECT_FALSE(sameAddress("", ""));  // a link whose address is unknown is no address's link
}

// What each change of the PC's addresses does, step by step on one nudge: whether a fresh session
// (made from the link's own address, 192.0.2.10) holds it, the event, whether that ended the
// session, and whether the network counted as back.
TEST(LinkNudge, OnlyTheLinksOwnAddressEndsItAndANewAddressMeansOnline) {
    using K = AddressChange::Kind;
    struct Step {
        double at;
        bool connected;
        std::optional<AddressChange> change;  // none: a resume
        bool ends;
        bool online;
    };
    const std::string own = "192.0.2.10";
    const Step steps[] = {
        {0.0, true, AddressChange{K::added, "2001:db8::77a:1"}, false, true},    // a new temporary address
        {0.1, true, AddressChange{K::deleted, "2001:db8::5e:9"}, false, false},  // an old one retired
        {0.2, true, AddressChange{K::deleted, "10.0.75.1"}, false, false},       // another adapter's
        {0.3, true, AddressChange{K::deleted, "fe80::1c2:3"}, false, false},     // link-local
        {0.4, true, AddressChange{K::added, "172.20.0.1"}, false, false},        // within the quiet period
        {0.5, false, AddressChange{K::deleted, own}, false, false},              // dialling: left alone
        {1.0, true, AddressChange{K::deleted, own}, true, false},                // the link's own address
        {1.5, true, AddressChange{K::deleted, own}, false, false},               // quiet after an ending
        {6.0, true, AddressChange{K::added, "fe80::99"}, false, false},          // link-local: not a network
        {6.1, true, AddressChange{K::added, "198.51.100.4"}, false, true},       // back, after the quiet
        {6.2, true, AddressChange{K::deleted, "::ffff:" + own}, true, false},    // own, written mapped
        {6.3, true, std::nullopt, true, false},                                  // a resume: never held back
        {8.0, true, AddressChange{K::deleted, own}, false, false},               // and quiet after it
        {11.4, true, AddressChange{K::deleted, own}, true, false},
    };
    FakeClock clock;
    LinkNudge nudge(clock.fn(), 5s);
    for (const Step& s : steps) {
        clock.t = std::chrono::steady_clock::time_point{} +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s.at));
        std::stop_source cancel;
        std::optional<LinkNudge::Hold> hold;
        if (s.connected) hold.emplace(&nudge, cancel, own);
        const auto onlineBefore = nudge.online();
        const bool ended = s.change ? nudge.addressChanged(*s.change) : nudge.resumed();
        EXPECT_EQ(ended, s.ends) << "at " << s.at;
        EXPECT_EQ(cancel.stop_requested(), s.ends) << "at " << s.at;
        EXPECT_EQ(nudge.online() != onlineBefore, s.online) << "at " << s.at;
        if (hold) {
            EXPECT_EQ(hold->release(), s.ends ? (s.change ? "network changed" : "resumed from sleep") : "")
                << "at " << s.at;
        }
    }
}

// The whole link in memory: the production supervisor and sessions against a service that accepts
// every handshake and then stays silent. Waits are real (the 1 s back-off).
TEST(LinkNudge, TheSupervisorReconnectsAfterOneSecondAndABurstReconnectsOnce) {
    LinkParts parts;
    auto& [store, ov, repair, nudge, stop] = parts;
    const std::string linkAddress = "192.0.2.10";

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
    LinkConfig d = parts.link();
    d.random = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), std::uint8_t{0}); };
    d.net = pipeNet(std::make_shared<PipeHub>(), [&](PipeHub::Conn& c) {
        {
            std::lock_guard lock(m);
            ++dials;
        }
        const Bytes answer = bytes(goodAnswer(zeroKey));
        c.toClient.assign(answer.begin(), answer.end());
        c.local = linkAddress;
        return Error();
    });
    d.log = [&](std::string_view line) { record("log " + std::string(line)); };
    StatusCallback setStatus = [&](std::string_view title, bool on) {
        record("status " + std::string(title) + (on ? " on" : " off"));
    };

    std::jthread link([&] { run(ov, setStatus, d, stop.get_token()); });
    ASSERT_TRUE(waitConnected(1));

    // A burst of changes from several notification threads at once: the link's own address goes,
    // among others that come and go.
    std::atomic<int> ended{0};
    {
        std::vector<std::jthread> burst;
        for (int t = 0; t < 4; ++t) {
            burst.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    const AddressChange c{i % 2 ? AddressChange::Kind::added : AddressChange::Kind::deleted,
                                          i % 5 == t ? linkAddress : "2001:db8::" + std::to_string(i)};
                    if (nudge.addressChanged(c)) ++ended;
                }
            });
        }
    }
    EXPECT_EQ(ended.load(), 1);
    ASSERT_TRUE(waitConnected(2));
    // The burst's tail meets the new session, made from the same address: kept.
    EXPECT_FALSE(nudge.addressChanged({AddressChange::Kind::deleted, linkAddress}));

    EXPECT_TRUE(nudge.resumed());
    ASSERT_TRUE(waitConnected(3));
    stop.request_stop();
    link.join();

    const std::string connecting = "status Connecting\u2026 off";
    const std::string offline = "status Offline, reconnecting\u2026 off";
    EXPECT_EQ(events, (std::vector<std::string>{
                          connecting, "status Connected on", "log disconnected: network changed; retry in 1s", offline,
                          connecting, "status Connected on", "log disconnected: resumed from sleep; retry in 1s",
                          offline, connecting, "status Connected on"}));
    EXPECT_EQ(dials, 3);
}

// The service is out of reach and the link backs off 1 s, 2 s, 4 s...: a new address during a
// wait dials at once, and the steps go on as before for the failures that follow.
TEST(LinkNudge, AnAddressAddedDuringBackOffDialsAtOnce) {
    LinkParts parts;
    auto& [store, ov, repair, nudge, stop] = parts;

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> logs;
    std::vector<std::chrono::steady_clock::time_point> dials;
    LinkConfig d = parts.link();
    d.net = pipeNet(std::make_shared<PipeHub>(), [&](PipeHub::Conn&) {
        std::lock_guard lock(m);
        dials.push_back(std::chrono::steady_clock::now());
        cv.notify_all();
        return Error("no route to host");
    });
    d.log = [&](std::string_view line) {
        std::lock_guard lock(m);
        logs.emplace_back(line);
        cv.notify_all();
    };
    auto waitFor = [&](auto pred) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 15s, pred);
    };

    std::jthread link([&] {
        run(
            ov, [](std::string_view, bool) {}, d, stop.get_token());
    });
    // Into the 4 s wait; an address that means nothing for the network first.
    ASSERT_TRUE(waitFor([&] { return logs.size() == 3; }));
    EXPECT_FALSE(nudge.addressChanged({AddressChange::Kind::added, "fe80::2"}));
    const auto added = std::chrono::steady_clock::now();
    EXPECT_FALSE(nudge.addressChanged({AddressChange::Kind::added, "192.0.2.33"}));
    ASSERT_TRUE(waitFor([&] { return dials.size() == 4; }));
    {
        std::lock_guard lock(m);
        EXPECT_LT(dials[3] - added, 2s) << "the fourth dial waited out the back-off";
    }
    ASSERT_TRUE(waitFor([&] { return logs.size() == 4; }));
    stop.request_stop();
    link.join();
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "disconnected: no route to host; retry in 1s", "disconnected: no route to host; retry in 2s",
                        "disconnected: no route to host; retry in 4s", "disconnected: no route to host; retry in 8s"}));
}
