// The dial races a host's addresses: a silent one costs a quarter second, not the system's
// connect time-out. Silent but on loopback: a listener whose accept backlog is full, so the
// kernel drops the SYNs sent to it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/race.h"
#include "net/socket_win.h"
#include "net/tcp_win.h"
#include "net/link_net.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the system's connect time-out (21 s on Windows, about two minutes under Wine), far
// above what a race needs (a quarter second).
constexpr auto generousBound = 5s;

std::uint16_t localPort(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

unique_socket loopbackListener(int backlog) {
    unique_socket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.get(), backlog), 0);
    return s;
}

// Connections nobody accepts fill the backlog; the first that stays unanswered shows it is full.
struct SilentListener {
    unique_socket listener = loopbackListener(1);
    std::uint16_t port = localPort(listener.get());
    std::vector<unique_socket> fillers;
    bool silent = false;

    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        for (int i = 0; i < 16 && !silent; ++i) {
            unique_socket c(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
            u_long nonBlocking = 1;
            ::ioctlsocket(c.get(), FIONBIO, &nonBlocking);
            ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(c.get(), &writable);
            FD_SET(c.get(), &failed);
            timeval wait{0, 300000};
            silent = ::select(0, nullptr, &writable, &failed, &wait) == 0;
            fillers.push_back(std::move(c));
        }
    }
};

std::uint16_t closedPort() {
    unique_socket s = loopbackListener(1);
    return localPort(s.get());
}

LookupThread::Lookup answering(std::vector<Address> list) {
    return [list](const std::string&, std::uint16_t) { return Result<std::vector<Address>>{list, {}}; };
}

// The link's dial to race.test:443 with `lookup` for its name, stopped by `st` as the link's
// stopper does it (the stop, then the wake).
Result<std::unique_ptr<LinkSocket>> dialRace(const LookupThread::Lookup& lookup, std::stop_token st,
                                             Clock::time_point deadline = Clock::time_point::max()) {
    LookupThread lookups(lookup);
    auto wake = std::make_shared<WinLinkWake>();
    std::stop_callback onStop(st, [wake] { wake->set(); });
    DialStep step{};
    return connectLink(lookups, wake, "race.test", 443, deadline, st, step);
}

// A stop request some time after the start: a dial that waits for a silent address fails
// instead of hanging.
struct Guard {
    std::stop_source source;
    std::jthread timer;
    explicit Guard(std::chrono::milliseconds after)
        : timer([this, after](std::stop_token own) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              cv.wait_for(lock, own, after, [] { return false; });
              if (!own.stop_requested()) source.request_stop();
          }) {}
};

TEST(DialRace, ASilentAddressDoesNotHoldUpTheNextOne) {
    ASSERT_FALSE(winsockStartup());
    SilentListener silent;
    ASSERT_TRUE(silent.silent) << "the backlog never filled";
    unique_socket live = loopbackListener(8);
    const std::uint16_t livePort = localPort(live.get());
    struct Case {
        const char* what;
        std::vector<Address> addresses;
    };
    const Case cases[] = {
        {"silent first", {{"127.0.0.1", silent.port}, {"127.0.0.1", livePort}}},
        {"refused, silent, live", {{"127.0.0.1", closedPort()}, {"127.0.0.1", silent.port}, {"127.0.0.1", livePort}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Guard guard(2 * generousBound);
        auto t0 = Clock::now();
        auto r = dialRace(answering(c.addresses), guard.source.get_token());
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        std::printf("[ measured ] %s: connected after %lld ms\n", c.what, static_cast<long long>(took.count()));
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_LT(took, generousBound);
        // The winner is the live listener's connection.
        unique_socket accepted(::accept(live.get(), nullptr, nullptr));
        EXPECT_TRUE(accepted);
    }
}

TEST(DialRace, EveryAddressRefusedNamesTheTarget) {
    ASSERT_FALSE(winsockStartup());
    Guard guard(2 * generousBound);
    auto r = dialRace(answering({{"127.0.0.1", closedPort()}, {"127.0.0.1", closedPort()}}), guard.source.get_token());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().rfind("connect to race.test:443: ", 0), 0u) << r.err.text();
    EXPECT_FALSE(guard.source.stop_requested());
}

TEST(DialRace, AStopRequestAbortsEveryAttempt) {
    ASSERT_FALSE(winsockStartup());
    SilentListener silent;
    ASSERT_TRUE(silent.silent) << "the backlog never filled";
    Guard guard(300ms);
    auto t0 = Clock::now();
    auto r = dialRace(answering({{"127.0.0.1", silent.port}, {"127.0.0.1", silent.port}}), guard.source.get_token());
    auto took = Clock::now() - t0;
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("cancelled"), std::string::npos) << r.err.text();
    EXPECT_LT(took, generousBound);
}


// The system's lookup and connect through the platform's LinkNet: every failure names the target.
TEST(LinkDial, FailuresNameTheTarget) {
    ASSERT_FALSE(winsockStartup());
    const std::uint16_t refused = closedPort();
    struct Case {
        const char* what;
        std::string host;
        std::uint16_t port;
        bool stopped;
        const char* detail;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", refused, false, ""},
        {"unknown name", "no-such-host.invalid", 443, false, "look up no-such-host.invalid"},
        {"stopped before it began", "127.0.0.1", refused, true, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkNet net = linkNet();
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        DialStep step{};
        auto r = net.connect(c.host, c.port, Clock::now() + generousBound, stop.get_token(), step);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.value, nullptr);
        const std::string want = "connect to " + c.host + ":" + std::to_string(c.port) + ": ";
        EXPECT_EQ(r.err.text().rfind(want, 0), 0u) << r.err.text();
        EXPECT_NE(r.err.text().find(c.detail), std::string::npos) << r.err.text();
    }
}

// A lookup stand-in that answers `answer` once `release` is set, counting its calls. Shared with
// the helper threads that run it, which may outlive a test's dial.
struct HeldLookup {
    win::unique_kernel_handle release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> calls{0};
    std::vector<Address> answer;
};

LookupThread::Lookup heldLookup(std::shared_ptr<HeldLookup> held) {
    return [held](const std::string&, std::uint16_t) {
        ++held->calls;
        ::WaitForSingleObject(held->release.get(), INFINITE);
        return Result<std::vector<Address>>{held->answer, {}};
    };
}

// The link's dial on its own thread: the deadline ends it in the step it was in, whether the
// lookup hangs or the only address never answers.
TEST(LinkDial, TheDeadlineEndsItInTheStepItWasIn) {
    ASSERT_FALSE(winsockStartup());
    SilentListener silent;
    ASSERT_TRUE(silent.silent) << "the backlog never filled";
    auto hanging = std::make_shared<HeldLookup>();
    struct Case {
        const char* what;
        LookupThread::Lookup lookup;
        DialStep step;
        const char* error;
    };
    const Case cases[] = {
        {"the lookup hangs", heldLookup(hanging), DialStep::resolve,
         "connect to race.test:443: look up race.test: timed out"},
        {"the address is silent",
         [port = silent.port](const std::string&, std::uint16_t) {
             return Result<std::vector<Address>>{{{"127.0.0.1", port}}, {}};
         },
         DialStep::connect, "connect to race.test:443: timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LookupThread lookups(c.lookup);
        auto wake = std::make_shared<WinLinkWake>();
        DialStep step = DialStep::proxyDiscovery;
        const auto t0 = Clock::now();
        auto r = connectLink(lookups, wake, "race.test", 443, t0 + 300ms, {}, step);
        const auto took = Clock::now() - t0;
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.text(), c.error);
        EXPECT_EQ(step, c.step);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, generousBound);
    }
    ::SetEvent(hanging->release.get());
}

// A lookup cut short stays behind on its thread, and the next dial starts none of its own until
// it has ended: at most one helper is ever left behind. Once it has ended, the next dial asks again.
TEST(LinkDial, ALookupCutShortLeavesOneHelperBehind) {
    ASSERT_FALSE(winsockStartup());
    unique_socket live = loopbackListener(8);
    auto held = std::make_shared<HeldLookup>();
    held->answer = {{"127.0.0.1", localPort(live.get())}};
    LookupThread lookups(heldLookup(held));
    auto wake = std::make_shared<WinLinkWake>();
    for (int dial = 0; dial < 3; ++dial) {
        DialStep step{};
        auto r = connectLink(lookups, wake, "race.test", 443, Clock::now() + 100ms, {}, step);
        ASSERT_TRUE(r.err);
        EXPECT_NE(r.err.text().find("timed out"), std::string::npos) << r.err.text();
    }
    EXPECT_EQ(held->calls.load(), 1) << "a second lookup started while the first was still running";
    ::SetEvent(held->release.get());
    DialStep step{};
    auto r = connectLink(lookups, wake, "race.test", 443, Clock::now() + generousBound, {}, step);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(held->calls.load(), 2);
    EXPECT_EQ(step, DialStep::connect);
}

// A stop ends the dial at once (its stopper sets the wake too; DialRace.AStopRequestAbortsEveryAttempt
// shows it in the race, which waits the same way). A wake that is no stop (a message put on `out`
// while dialling) ends nothing, and is still there for the session's first wait.
TEST(LinkDial, AStopEndsItAndAnyOtherWakeIsKeptForTheSession) {
    ASSERT_FALSE(winsockStartup());
    {
        auto hanging = std::make_shared<HeldLookup>();
        LookupThread lookups(heldLookup(hanging));
        auto wake = std::make_shared<WinLinkWake>();
        std::stop_source stop;
        std::jthread stopper([&] {
            stop.request_stop();
            wake->set();
        });
        DialStep step{};
        const auto t0 = Clock::now();
        auto r = connectLink(lookups, wake, "race.test", 443, t0 + 2 * generousBound, stop.get_token(), step);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.text(), "connect to race.test:443: cancelled");
        EXPECT_EQ(step, DialStep::resolve);
        EXPECT_LT(Clock::now() - t0, generousBound);
        ::SetEvent(hanging->release.get());
    }

    unique_socket live = loopbackListener(8);
    LookupThread lookups([port = localPort(live.get())](const std::string&, std::uint16_t) {
        return Result<std::vector<Address>>{{{"127.0.0.1", port}}, {}};
    });
    auto wake = std::make_shared<WinLinkWake>();
    wake->set();
    DialStep step{};
    auto r = connectLink(lookups, wake, "race.test", 443, Clock::now() + generousBound, {}, step);
    ASSERT_FALSE(r.err) << r.err.text();
    const auto ready = r.value->wait(LinkSocket::Want::read, Clock::now() + generousBound);
    EXPECT_TRUE(ready.woken);
    EXPECT_FALSE(ready.timedOut);
}

}  // namespace
}  // namespace vrel::net
