// The POSIX dial races addresses as the Windows one does (tests/win has that side): a silent
// address (a loopback listener whose accept backlog is full) does not hold up the next one.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/fd_posix.h"
#include "net/race.h"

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

Resolver answering(std::vector<Address> list) {
    return [list](const std::string&, std::uint16_t, std::stop_token) {
        return Result<std::vector<Address>>{list, {}};
    };
}

TEST(DialRacePosix, ASilentAddressDoesNotHoldUpTheNextOne) {
    SilentListener silent;
    ASSERT_TRUE(silent.silent) << "the backlog never filled";
    Fd live = listener(8);
    std::stop_source guard;
    std::jthread timer([&](std::stop_token own) {
        for (auto end = Clock::now() + 2 * generousBound; Clock::now() < end && !own.stop_requested();) {
            std::this_thread::sleep_for(10ms);
        }
        if (!own.stop_requested()) guard.request_stop();
    });
    auto t0 = Clock::now();
    auto r = dialRace("race.test", 443, answering({{"127.0.0.1", silent.port}, {"127.0.0.1", portOf(live)}}),
                      guard.get_token());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    std::printf("[ measured ] connected after %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_LT(took, generousBound);
}

TEST(DialRacePosix, AStopRequestAbortsEveryAttempt) {
    SilentListener silent;
    ASSERT_TRUE(silent.silent) << "the backlog never filled";
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto t0 = Clock::now();
    auto r = dialRace("race.test", 443, answering({{"127.0.0.1", silent.port}, {"127.0.0.1", silent.port}}),
                      stop.get_token());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "dial cancelled");
    EXPECT_LT(Clock::now() - t0, generousBound);
}

}  // namespace
}  // namespace vrel::net
#endif
