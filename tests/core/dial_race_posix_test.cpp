// The POSIX dial races addresses as the Windows one does (tests/win has that side): a silent
// address (a loopback listener whose accept backlog is full) does not hold up the next one.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/fd_posix.h"
#include "net/link_net.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto generousBound = 5s;  // far below the system's connect time-out

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

std::uint16_t portOf(const Fd& s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

Fd listener(int backlog) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.get(), backlog), 0);
    return s;
}

struct SilentListener {
    Fd sock = listener(0);
    std::uint16_t port = portOf(sock);
    std::vector<Fd> fillers;
    bool silent = false;
    SilentListener() {
        sockaddr_in a = loopback(port);
        for (int i = 0; i < 16 && !silent; ++i) {
            Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c.get(), POLLOUT, 0};
            silent = ::poll(&p, 1, 300) == 0;
            fillers.push_back(std::move(c));
        }
    }
};

// How many of this machine's sockets are opening a connection to 127.0.0.1:port (SYN_SENT in
// /proc/net/tcp): a dial that waits on a silent address shows there.
int openingTo(std::uint16_t port) {
    // The kernel writes the address as the 32-bit word it keeps, in network order, and the port as
    // a number.
    char remote[16];
    std::snprintf(remote, sizeof remote, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)),
                  static_cast<unsigned>(port));
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "02") ++n;
    }
    return n;
}

LookupFn answering(std::vector<Address> list) {
    return [list](const std::string&, std::uint16_t) { return Result<std::vector<Address>>{list, {}}; };
}

Result<std::unique_ptr<LinkSocket>> connect(LinkNet& net, Clock::time_point deadline, DialStep& step,
                                            std::stop_token st = {}) {
    return net.connect("race.test", 443, deadline, std::move(st), step);
}

TEST(DialRacePosix, ASilentAddressDoesNotHoldUpTheNextOne) {
    SilentListener silent;
    ASSERT_TRUE(silent.silent) << "the backlog never filled";
    Fd live = listener(8);
    LinkNet net = linkNetWith(answering({{"127.0.0.1", silent.port}, {"127.0.0.1", portOf(live)}}));
    DialStep step{};
    auto t0 = Clock::now();
    auto r = connect(net, t0 + 2 * generousBound, step);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    std::printf("[ measured ] connected after %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_LT(took, generousBound);
    EXPECT_EQ(step, DialStep::connect);
}

// The dial's deadline ends the race (and says it was connecting); a stop ends it early, through
// the wake.
TEST(DialRacePosix, TheDeadlineOrAStopEndsEveryAttempt) {
    SilentListener silent;
    ASSERT_TRUE(silent.silent) << "the backlog never filled";
    LinkNet net = linkNetWith(answering({{"127.0.0.1", silent.port}, {"127.0.0.1", silent.port}}));
    {
        DialStep step{};
        auto t0 = Clock::now();
        auto r = connect(net, t0 + 300ms, step);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(step, DialStep::connect);
        EXPECT_GE(Clock::now() - t0, 300ms);
        EXPECT_LT(Clock::now() - t0, generousBound);
    }
    {
        std::stop_source stop;
        std::stop_callback wake(stop.get_token(), [&net] { net.wake->set(); });
        const int before = openingTo(silent.port);
        // The stop comes once the dial's own connect is under way, so it is a waiting dial it ends.
        std::jthread stopper([&] {
            const auto until = Clock::now() + generousBound;
            while (openingTo(silent.port) <= before && Clock::now() < until) std::this_thread::sleep_for(1ms);
            stop.request_stop();
        });
        DialStep step{};
        auto t0 = Clock::now();
        auto r = connect(net, t0 + 4 * generousBound, step, stop.get_token());
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.text(), "dial cancelled");
        EXPECT_LT(Clock::now() - t0, generousBound);
    }
}

// A name lookup that hangs: each dial ends by its deadline in the lookup step, and the dials that
// follow wait on the lookup left behind rather than leave another.
TEST(DialRacePosix, AtMostOneLookupStaysBehind) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    LinkNet net = linkNetWith([&](const std::string&, std::uint16_t) {
        std::unique_lock lock(m);
        ++started;
        cv.wait(lock, [&] { return release; });
        return Result<std::vector<Address>>{{}, Error("no such name")};
    });
    for (int i = 0; i < 3; ++i) {
        DialStep step{};
        auto r = connect(net, Clock::now() + 100ms, step);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(step, DialStep::resolve);
    }
    {
        std::lock_guard lock(m);
        EXPECT_EQ(started, 1);
        release = true;
    }
    cv.notify_all();
    // The answer that came late is this name's: the next dial takes it.
    DialStep step{};
    auto r = connect(net, Clock::now() + generousBound, step);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "no such name");
    std::lock_guard lock(m);
    EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace vrel::net
#endif
