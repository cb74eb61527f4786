#include "core/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ws_test_pipe.h"

using namespace vrel;
using namespace vrel::wstest;
using namespace std::chrono_literals;

namespace {

struct FakeStore : TokenStore {
    std::optional<std::string> content;
    bool failWrite = false, failRemove = false;
    int removes = 0;
    Result<std::string> read() override {
        if (!content) return {{}, Error("missing")};
        return {*content, {}};
    }
    Error write(std::string_view t) override {
        if (failWrite) return Error("read-only");
        content = std::string(t);
        return {};
    }
    Error remove() override {
        ++removes;
        if (failRemove) return Error("access denied");
        content.reset();
        return {};
    }
};

// Scripts the supervisor's collaborators; the loop is stopped when a script runs out.
struct Rig {
    FakeStore store;
    SignalQueue repair{1};
    std::stop_source stop;

    std::deque<std::string> pairings;  // tokens pairInteractive returns ("" = dialog closed)
    std::deque<SessionResult> sessions;
    std::deque<WaitEnd> waitEnds;  // default: elapsed
    std::function<void()> onPair;  // runs inside pairInteractive, before it returns

    std::vector<std::string> events;  // everything in order: statuses, sessions, logs, waits
    std::vector<std::string> sessionTokens;
    std::vector<long long> waits;

    LinkConfig link = [this] {
        LinkConfig l;
        l.store = &store;
        l.repair = &repair;
        l.log = [this](std::string_view line) { events.push_back("log " + std::string(line)); };
        return l;
    }();
    StatusCallback setStatus = [this](std::string_view title, bool on) {
        events.push_back(std::string("status ") + std::string(title) + (on ? " on" : " off"));
    };

    SupervisorSteps steps() {
        SupervisorSteps d;
        d.pairInteractive = [this] {
            events.push_back("pair");
            if (onPair) onPair();
            if (pairings.empty()) {
                stop.request_stop();
                return std::string();
            }
            std::string t = pairings.front();
            pairings.pop_front();
            if (!t.empty()) (void)store.write(t);
            return t;
        };
        d.session = [this](const std::string& token, std::stop_token) {
            events.push_back("session " + token);
            sessionTokens.push_back(token);
            if (sessions.empty()) {
                stop.request_stop();
                return SessionResult{false, Error("script over")};
            }
            SessionResult r = sessions.front();
            sessions.pop_front();
            return r;
        };
        d.wait = [this](std::chrono::seconds b, std::stop_token) {
            waits.push_back(b.count());
            events.push_back("wait " + std::to_string(b.count()));
            if (waitEnds.empty()) return WaitEnd::elapsed;
            WaitEnd w = waitEnds.front();
            waitEnds.pop_front();
            return w;
        };
        return d;
    }

    void run() { run(steps()); }
    void run(SupervisorSteps steps) { supervise(link, setStatus, std::move(steps), stop.get_token()); }
};

const Error refused("websocket: bad handshake");
const std::string connecting = "status Connecting\u2026 off";
const std::string offline = "status Offline, reconnecting\u2026 off";

}  // namespace

TEST(Supervisor, BackoffDoublesToThirtyAndResetsAfterAHandshake) {
    Rig r;
    r.store.content = "tok";
    for (int i = 0; i < 7; ++i) r.sessions.push_back({false, refused});
    r.sessions.push_back({true, Error("EOF")});  // got through: next wait is 1 s again
    r.sessions.push_back({false, refused});
    r.run();
    EXPECT_EQ(r.waits, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30, 1, 2}));
    ASSERT_GE(r.events.size(), 5u);
    EXPECT_EQ(r.events[0], connecting);
    EXPECT_EQ(r.events[1], "session tok");
    EXPECT_EQ(r.events[2], "log disconnected: websocket: bad handshake; retry in 1s");
    EXPECT_EQ(r.events[3], offline);
    EXPECT_EQ(r.events[4], "wait 1");
    EXPECT_EQ(r.events[5 * 5 + 2], "log disconnected: websocket: bad handshake; retry in 30s");
}

TEST(Supervisor, ServiceDroppingEveryConnectionIsRetriedEverySecond) {
    Rig r;
    r.store.content = "tok";
    for (int i = 0; i < 4; ++i) r.sessions.push_back({true, Error("EOF")});
    r.run();
    EXPECT_EQ(r.waits, (std::vector<long long>{1, 1, 1, 1}));
}

TEST(Supervisor, UnpairedGoesStraightToPairingWithoutLogOrWait) {
    Rig r;
    r.store.content = "old";
    r.sessions = {{false, errUnpaired}, {true, errUnpaired}};
    r.pairings = {"new1", "new2"};
    r.run();
    EXPECT_EQ(r.events,
              (std::vector<std::string>{connecting, "session old", "status Not paired off", "pair", connecting,
                                        "session new1", "status Not paired off", "pair", connecting, "session new2"}));
    EXPECT_EQ(r.store.removes, 2);
}

TEST(Supervisor, TokenFileIsReadBeforeEveryAttemptAndTrimmed) {
    struct Case {
        std::string content, want;
    };
    const Case cases[] = {
        {"tok\n", "tok"},
        {"\r\n tok\t\r\n", "tok"},
        {"\xC2\xA0tok\xE3\x80\x80", "tok"},  // no-break space and ideographic space
        {"to k", "to k"},
    };
    for (const Case& c : cases) {
        Rig r;
        r.store.content = c.content;
        r.run();
        ASSERT_EQ(r.sessionTokens.size(), 1u) << c.content;
        EXPECT_EQ(r.sessionTokens[0], c.want);
    }

    // A token changed by hand is picked up at the next attempt.
    Rig r;
    r.store.content = "one";
    r.sessions = {{false, refused}};
    auto d = r.steps();
    auto inner = d.wait;
    d.wait = [&](std::chrono::seconds b, std::stop_token st) {
        r.store.content = "two";
        return inner(b, st);
    };
    r.run(d);
    EXPECT_EQ(r.sessionTokens, (std::vector<std::string>{"one", "two"}));
}

TEST(Supervisor, ClosedDialogWaitsForRepairThenAsksAgain) {
    Rig r;
    r.pairings = {""};  // the user closes the first dialog; the second run-out stops the loop
    std::mutex m;
    std::condition_variable cv;
    int pairs = 0;
    r.onPair = [&] {
        std::lock_guard lock(m);
        ++pairs;
        cv.notify_all();
    };
    const auto pairsReach = [&](int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return pairs >= n; });
    };
    std::jthread loop([&] { r.run(); });
    if (!pairsReach(1, 10s)) {
        r.stop.request_stop();
        FAIL() << "no pairing dialog";
    }
    // Nothing happens without a re-pair request: no second dialog within a generous moment.
    EXPECT_FALSE(pairsReach(2, 300ms));
    r.repair.tryPut(Signal{});
    EXPECT_TRUE(pairsReach(2, 10s));
    loop.join();
    EXPECT_EQ(pairs, 2);
    EXPECT_EQ(r.events, (std::vector<std::string>{"status Not paired off", "pair", "status Not paired off", "pair"}));
    EXPECT_TRUE(r.sessionTokens.empty());
}

TEST(Supervisor, RepairDuringWaitDeletesTokenAndLeadsToPairingWithBackoffDoubled) {
    Rig r;
    r.store.content = "tok";
    for (int i = 0; i < 5; ++i) r.sessions.push_back({false, refused});  // waits 1..16
    r.sessions.push_back({false, refused});                              // wait 30, cut short
    r.sessions.push_back({false, refused});                              // after pairing: 30 again
    r.waitEnds = {WaitEnd::elapsed, WaitEnd::elapsed, WaitEnd::elapsed,
                  WaitEnd::elapsed, WaitEnd::elapsed, WaitEnd::repair};
    r.pairings = {"fresh"};
    r.run();
    EXPECT_EQ(r.waits, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(r.store.removes, 1);
    EXPECT_EQ(r.sessionTokens[6], "fresh");
}

TEST(Supervisor, RepairSignalSentWhileDialogIsOpenIsLeftForTheNextSession) {
    Rig r;
    r.pairings = {"fresh", "again"};
    bool sawSignal = false;
    r.onPair = [&] {
        if (r.events.size() == 2) r.repair.tryPut(Signal{});  // chosen while the first dialog is open
    };
    auto d = r.steps();
    auto inner = d.session;
    d.session = [&](const std::string& token, std::stop_token st) {
        if (r.repair.tryTake()) {  // what a connected session does
            sawSignal = true;
            r.events.push_back("session " + token);
            return SessionResult{true, errUnpaired};
        }
        return inner(token, st);
    };
    r.run(d);
    EXPECT_TRUE(sawSignal);
    EXPECT_EQ(r.events, (std::vector<std::string>{"status Not paired off", "pair", connecting, "session fresh",
                                                  "status Not paired off", "pair", connecting, "session again"}));
}

TEST(Supervisor, UnwritableTokenFileServesOneSessionThenPairsAgain) {
    Rig r;
    r.store.failWrite = true;
    r.pairings = {"fresh"};
    r.sessions = {{true, Error("EOF")}};
    r.run();
    EXPECT_EQ(r.events, (std::vector<std::string>{"status Not paired off", "pair", connecting, "session fresh",
                                                  "log disconnected: EOF; retry in 1s", offline, "wait 1",
                                                  "status Not paired off", "pair"}));
}

TEST(Supervisor, RefusedTokenThatCannotBeDeletedIsNotDialledAgain) {
    // Without the remembered refusal the loop would re-dial "old" at once, forever.
    Rig r;
    r.store.content = "old\n";
    r.store.failRemove = true;
    r.sessions = {{false, errUnpaired}, {false, refused}};
    r.pairings = {"new"};
    r.store.failWrite = true;  // the file keeps the refused token
    r.run();
    EXPECT_EQ(r.sessionTokens, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(r.events.back(), "pair");  // after "new" failed, "old" is still forgotten
    EXPECT_EQ(r.store.removes, 1);
}

TEST(Supervisor, RepairChosenDuringWaitForgetsAnUndeletableToken) {
    Rig r;
    r.store.content = "tok";
    r.store.failRemove = true;
    r.sessions = {{false, refused}};
    r.waitEnds = {WaitEnd::repair};
    r.run();
    EXPECT_EQ(r.sessionTokens, (std::vector<std::string>{"tok"}));
    EXPECT_EQ(r.events.back(), "pair");
}

TEST(Supervisor, ErrUnpairedIsNeverLogged) {
    Rig r;
    r.store.content = "tok";
    r.sessions = {{false, errUnpaired}, {true, errUnpaired}};
    r.pairings = {"a", "b"};
    r.run();
    for (const auto& e : r.events) EXPECT_EQ(e.find("not paired"), std::string::npos) << e;
    for (const auto& e : r.events) EXPECT_NE(e.rfind("log ", 0), 0u) << e;
}

TEST(WaitForRepair, EndsAtTheDurationOnASignalOrOnStop) {
    SignalQueue repair(1);
    std::stop_source never;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForRepair(repair, 30ms, never.get_token()), WaitEnd::elapsed);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

    // A signal or a stop from another thread ends a 60 s wait at once, whether it comes while the
    // wait blocks (as it mostly does: the thread starts after the wait began) or just before. A wait
    // deaf to them would end only at its deadline.
    constexpr auto longWait = 60s;
    constexpr auto atOnce = 10s;
    t0 = std::chrono::steady_clock::now();
    {
        std::jthread signaller([&] { repair.tryPut(Signal{}); });
        EXPECT_EQ(waitForRepair(repair, longWait, never.get_token()), WaitEnd::repair);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, atOnce);
    EXPECT_EQ(repair.size(), 0u);  // the signal was taken

    repair.tryPut(Signal{});  // already waiting before the wait starts
    EXPECT_EQ(waitForRepair(repair, longWait, never.get_token()), WaitEnd::repair);

    std::stop_source stop;
    t0 = std::chrono::steady_clock::now();
    {
        std::jthread stopper([&] { stop.request_stop(); });
        EXPECT_EQ(waitForRepair(repair, longWait, stop.get_token()), WaitEnd::stopped);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, atOnce);
}

// The network came back while the attempt was failing (its address arrived mid-dial): the back-off
// that follows ends at once instead of being waited out.
TEST(Supervisor, AnAddressThatCameDuringAFailingDialCutsTheBackOffShort) {
    Rig r;
    r.store.content = "tok";
    LinkNudge nudge;
    int sessions = 0;
    r.link.nudge = &nudge;
    r.link.firstBackoff = std::chrono::seconds(30);  // far longer than the test's bound
    SupervisorSteps d = r.steps();
    d.wait = {};  // the production wait, on the nudge
    d.session = [&](const std::string&, std::stop_token) {
        if (++sessions == 2) {
            r.stop.request_stop();
            return SessionResult{false, Error("script over")};
        }
        EXPECT_FALSE(nudge.addressChanged({AddressChange::Kind::added, "192.0.2.44"}));
        return SessionResult{false, Error("no route to host")};
    };
    std::jthread guard([&](std::stop_token own) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, own, 10s, [] { return false; }) && !own.stop_requested()) r.stop.request_stop();
    });
    r.run(std::move(d));
    guard.request_stop();
    EXPECT_EQ(sessions, 2) << "the back-off was waited out";
}

// A resume ended the dial: the next attempt follows at once, without a back-off, and the steps
// of the back-off stay as they were.
TEST(Supervisor, ADialCutShortByAResumeIsRetriedAtOnce) {
    Rig r;
    r.store.content = "tok";
    SessionResult cut{false, Error("resumed from sleep")};
    cut.dialCutShort = true;
    r.sessions = {{false, refused}, cut, {false, refused}};
    r.run();
    EXPECT_EQ(
        r.events,
        (std::vector<std::string>{
            connecting, "session tok", "log disconnected: websocket: bad handshake; retry in 1s", offline, "wait 1",
            connecting, "session tok", "log disconnected: resumed from sleep; retry in 0s", connecting, "session tok",
            "log disconnected: websocket: bad handshake; retry in 2s", offline, "wait 2", connecting, "session tok"}));
}

// ---- run: the supervisor with the production session and pairing, over a scripted service ----

namespace {

// The token file, in memory.
struct MemTokenFile : TokenStore {
    explicit MemTokenFile(std::optional<std::string> token = std::nullopt) : t(std::move(token)) {}
    std::optional<std::string> t;
    Result<std::string> read() override {
        if (!t) return {{}, Error("no token file")};
        return {*t, {}};
    }
    Error write(std::string_view v) override {
        t = std::string(v);
        return {};
    }
    Error remove() override {
        t.reset();
        return {};
    }
};

}  // namespace

TEST(Link, RunPairsDialsWithTheNewTokenAndPairsAgainWhenItIsRefused) {
    MemTokenFile store;
    Overlay ov{[] { return TimePoint{}; }};  // its clock is never looked at here
    SignalQueue repair(1);
    std::stop_source stop;
    std::vector<std::string> events;
    std::vector<std::string> requests;
    int asks = 0;

    LinkConfig d;
    d.serverURL = "http://svc.test:8080";
    d.repair = &repair;
    d.store = &store;
    d.hostName = [] { return std::string("pc"); };
    d.postJSON = [&](const std::string& url, std::string_view body, Deadline, BodyLimits) {
        events.push_back("post " + url + " " + std::string(body));
        return HttpReply{200, R"({"deviceId":"d","token":"fresh"})", {}};
    };
    d.askCode = [&](const std::string& hint) -> std::optional<std::string> {
        events.push_back("ask [" + hint + "]");
        if (++asks > 1) {
            stop.request_stop();  // the second dialog: the user closes it and the test ends
            return std::nullopt;
        }
        return "123456";
    };
    d.random = countingRandom();
    auto hub = std::make_shared<PipeHub>();
    d.net = pipeNet(hub, [&](PipeHub::Conn& c) {
        const Bytes refused = bytes("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        c.toClient.assign(refused.begin(), refused.end());
        requests.emplace_back();
        return Error();
    });
    d.log = [&](std::string_view line) { events.push_back("log " + std::string(line)); };

    StatusCallback setStatus = [&](std::string_view title, bool on) {
        events.push_back(std::string("status ") + std::string(title) + (on ? " on" : " off"));
    };
    run(ov, setStatus, d, stop.get_token());

    EXPECT_EQ(events,
              (std::vector<std::string>{"status Not paired off", "ask []",
                                        R"(post http://svc.test:8080/api/pair {"code":"123456","deviceName":"pc"})",
                                        "status Connecting\u2026 off", "status Not paired off", "ask []"}));
    ASSERT_EQ(requests.size(), 1u);
    requests[0] = [&] {
        Bytes sent(hub->conn().toServer.begin(), hub->conn().toServer.end());
        return std::string(sent.begin(), sent.end());
    }();
    EXPECT_EQ(requests[0].rfind("GET /ws HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[0].find("Authorization: Bearer fresh\r\n"), std::string::npos);
    EXPECT_FALSE(store.t);  // the refused token was deleted
}

namespace {

// The link with a token in its file and a service that gives one scripted answer to every dial,
// run until the first log line (or a pairing dialog) ends it. Logs go through the process logger.
struct OneAnswerLink {
    MemTokenFile store{"tok"};
    std::vector<std::string> lines;
    int asks = 0;

    void run(const Bytes& answer) {
        Overlay ov{[] { return TimePoint{}; }};  // its clock is never looked at here
        SignalQueue repair(1);
        std::stop_source stop;
        std::mutex m;
        setLogSink([&](std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line);
            stop.request_stop();
        });
        LinkConfig d;
        d.serverURL = "http://svc.test";
        d.repair = &repair;
        d.store = &store;
        d.askCode = [&](const std::string&) -> std::optional<std::string> {
            ++asks;
            stop.request_stop();
            return std::nullopt;
        };
        d.random = countingRandom();
        auto hub = std::make_shared<PipeHub>();
        d.net = pipeNet(hub, [&answer](PipeHub::Conn& c) {
            c.toClient.assign(answer.begin(), answer.end());
            c.serverEnded = true;  // and then the service hangs up
            return Error();
        });
        vrel::run(
            ov, [](std::string_view, bool) {}, d, stop.get_token());
        setLogSink({});
    }
};

}  // namespace

// A close reason is the service's own text and reaches the log inside "disconnected: %v": line
// breaks in it must not start a forged line of their own.
TEST(Link, CloseReasonWithLineBreaksLeavesOneLogLine) {
    OneAnswerLink link;
    Bytes answer = bytes(goodAnswer(countingKey));
    const Bytes close = closeFrame(4000, "bye\r\n2026/01/01 00:00:00 pair: forged\n");
    answer.insert(answer.end(), close.begin(), close.end());
    link.run(answer);

    ASSERT_EQ(link.lines.size(), 1u);
    const std::string& line = link.lines[0];
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_NE(line.find("bye\\r\\n2026/01/01 00:00:00 pair: forged\\n"), std::string::npos) << line;
    EXPECT_NE(line.find("; retry in 1s"), std::string::npos) << line;
}

// An answer refused for its size is a failed dial, logged and retried, whatever its status line
// says; only a whole 401 sends the agent back to pairing.
TEST(Link, OnlyAWhole401AnswerForgetsTheToken) {
    struct Case {
        std::string answer;
        bool unpaired;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nX-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\n", false},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n", false},  // cut short
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        OneAnswerLink link;
        link.run(bytes(c.answer));
        SCOPED_TRACE(c.answer.substr(0, 40));
        EXPECT_EQ(link.store.t.has_value(), !c.unpaired);
        EXPECT_EQ(link.asks, c.unpaired ? 1 : 0);
        if (c.unpaired) {
            EXPECT_TRUE(link.lines.empty());
        } else {
            ASSERT_EQ(link.lines.size(), 1u);
            EXPECT_NE(link.lines[0].find("disconnected: "), std::string::npos) << link.lines[0];
            EXPECT_NE(link.lines[0].find("; retry in 1s"), std::string::npos) << link.lines[0];
        }
    }
}
