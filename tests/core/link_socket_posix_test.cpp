// The POSIX link socket's one wait against a real loopback peer (tests/win has the Winsock side):
// a wait that does not ask for reads leaves what arrived in the socket.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/fd_posix.h"
#include "net/link_net.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto generousBound = 5s;

TEST(LinkSocketPosix, HeldReadsStayInTheSocketUntilAWaitAsksForThem) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    LinkNet net = linkNetWith([port = ntohs(a.sin_port)](const std::string&, std::uint16_t) {
        return Result<std::vector<Address>>{{{"127.0.0.1", port}}, {}};
    });
    DialStep step{};
    auto link = net.connect("pair.test", 443, Clock::now() + generousBound, {}, step);
    ASSERT_FALSE(link.err) << link.err.text();
    LinkSocket& s = *link.value;
    Fd peer(::accept(listener.get(), nullptr, nullptr));
    ASSERT_EQ(::send(peer.get(), "abc", 3, 0), 3);
    ASSERT_TRUE(s.wait(LinkSocket::Want::read, Clock::now() + generousBound).readable);

    auto r = s.wait(LinkSocket::Want::wakeOnly, Clock::now() + 100ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.readable || r.writable || r.woken);
    net.wake->set();
    r = s.wait(LinkSocket::Want::wakeOnly, Clock::now() + generousBound);
    EXPECT_TRUE(r.woken);
    EXPECT_FALSE(r.readable || r.writable);
    r = s.wait(LinkSocket::Want::write, Clock::now() + generousBound);
    EXPECT_TRUE(r.writable);
    EXPECT_FALSE(r.readable);

    r = s.wait(LinkSocket::Want::read, Clock::now() + generousBound);
    EXPECT_TRUE(r.readable);
    std::uint8_t buf[16];
    IoResult got = s.recv(buf);
    ASSERT_EQ(got.kind, IoResult::Kind::done);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "abc");
}

}  // namespace
}  // namespace vrel::net
#endif
