// The link thread's socket and its one wait, against a real loopback peer: the wake, the
// deadline, readable until drained, the end, reads held for a later wait, and writable again after
// a send would have blocked.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_win.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;

// Far above what any of these waits needs on a loaded machine; a broken wait ends there.
constexpr auto generousBound = 10s;

// A link socket to a loopback peer that the test drives with ordinary blocking calls.
struct Pair {
    std::shared_ptr<WinLinkWake> wake = std::make_shared<WinLinkWake>();
    std::unique_ptr<LinkSocket> link;
    unique_socket peer;

    // `peerReceiveBuffer` > 0 makes the peer's receive buffer that small, so a peer that does not
    // read holds up the link's sends soon.
    explicit Pair(int peerReceiveBuffer = 0) {
        EXPECT_FALSE(winsockStartup());
        unique_socket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (peerReceiveBuffer > 0) {
            ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&peerReceiveBuffer),
                         sizeof peerReceiveBuffer);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        int len = sizeof a;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        LookupThread lookups([port = ntohs(a.sin_port)](const std::string&, std::uint16_t) {
            return Result<std::vector<Address>>{{{"127.0.0.1", port}}, {}};
        });
        DialStep step{};
        auto r = connectLink(lookups, wake, "pair.test", 443, Clock::now() + generousBound, {}, step);
        EXPECT_FALSE(r.err) << r.err.text();
        link = std::move(r.value);
        peer = unique_socket(::accept(listener.get(), nullptr, nullptr));
    }

    void peerSends(const std::string& s) {
        EXPECT_EQ(::send(peer.get(), s.data(), static_cast<int>(s.size()), 0), static_cast<int>(s.size()));
    }
    // Everything that is there now, up to wouldBlock, or the end.
    std::string drain(IoResult::Kind& last) {
        std::string got;
        for (;;) {
            std::uint8_t buf[4096];
            IoResult r = link->recv(buf);
            last = r.kind;
            if (r.kind != IoResult::Kind::done) return got;
            got.append(reinterpret_cast<char*>(buf), r.n);
        }
    }
};

TEST(LinkSocket, TheWakeEndsTheWaitAndTheWaitClearsIt) {
    struct Case {
        const char* what;
        bool fromAnotherThread;
    };
    for (const Case& c : {Case{"set before the wait", false}, Case{"set from another thread", true}}) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.link);
        std::jthread setter;
        if (c.fromAnotherThread) {
            setter = std::jthread([&] { p.wake->set(); });
        } else {
            p.wake->set();
        }
        // An idle socket is writable, but only a readWrite wait asks for that.
        auto r = p.link->wait(LinkSocket::Want::read, Clock::now() + generousBound);
        EXPECT_TRUE(r.woken);
        EXPECT_FALSE(r.readable || r.writable || r.timedOut);
        setter = {};
        const auto t0 = Clock::now();
        r = p.link->wait(LinkSocket::Want::read, t0 + 150ms);
        EXPECT_TRUE(r.timedOut) << "the wake was not cleared by the wait it ended";
        EXPECT_FALSE(r.woken || r.readable || r.writable);
        EXPECT_GE(Clock::now() - t0, 150ms);
        EXPECT_LT(Clock::now() - t0, generousBound);
    }
}

TEST(LinkSocket, ADeadlineAlreadyPassedReturnsAtOnce) {
    Pair p;
    ASSERT_TRUE(p.link);
    const auto t0 = Clock::now();
    auto r = p.link->wait(LinkSocket::Want::read, t0 - 1s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(Clock::now() - t0, 1s);
}

// Readable while there is something to read; drained, the wait waits again; the peer's close is
// readable for good, and its recv is the end.
TEST(LinkSocket, ReadableUntilDrainedThenTheEndStaysReadable) {
    Pair p;
    ASSERT_TRUE(p.link);
    IoResult::Kind last{};
    p.peerSends("abc");
    auto r = p.link->wait(LinkSocket::Want::read, Clock::now() + generousBound);
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(p.drain(last), "abc");
    EXPECT_EQ(last, IoResult::Kind::wouldBlock);

    r = p.link->wait(LinkSocket::Want::read, Clock::now() + 150ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.readable) << "readable with nothing to read";

    p.peerSends("d");
    ::shutdown(p.peer.get(), SD_SEND);
    std::string got;
    for (int i = 0; i < 4 && last != IoResult::Kind::end; ++i) {
        r = p.link->wait(LinkSocket::Want::read, Clock::now() + generousBound);
        ASSERT_TRUE(r.readable);
        got += p.drain(last);
    }
    EXPECT_EQ(got, "d");
    EXPECT_EQ(last, IoResult::Kind::end);
    r = p.link->wait(LinkSocket::Want::read, Clock::now() + generousBound);
    EXPECT_TRUE(r.readable);
    std::uint8_t buf[16];
    EXPECT_EQ(p.link->recv(buf).kind, IoResult::Kind::end);
}

// A wait that does not ask for reads is not ended by data or the peer's close, both recorded
// while it waits; the next wait that asks reports them, and recv then gives the data and the end.
TEST(LinkSocket, HeldReadsAreLeftForTheNextWaitThatAsks) {
    Pair p;
    ASSERT_TRUE(p.link);
    p.peerSends("abc");
    auto r = p.link->wait(LinkSocket::Want::read, Clock::now() + generousBound);
    ASSERT_TRUE(r.readable);
    ::shutdown(p.peer.get(), SD_SEND);

    r = p.link->wait(LinkSocket::Want::wakeOnly, Clock::now() + 150ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.readable || r.writable || r.woken);
    p.wake->set();
    r = p.link->wait(LinkSocket::Want::wakeOnly, Clock::now() + generousBound);
    EXPECT_TRUE(r.woken);
    EXPECT_FALSE(r.readable || r.writable);
    r = p.link->wait(LinkSocket::Want::write, Clock::now() + generousBound);
    EXPECT_TRUE(r.writable);
    EXPECT_FALSE(r.readable);

    std::string got;
    IoResult::Kind last{};
    for (int i = 0; i < 4 && last != IoResult::Kind::end; ++i) {
        r = p.link->wait(LinkSocket::Want::read, Clock::now() + generousBound);
        ASSERT_TRUE(r.readable);
        got += p.drain(last);
    }
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(last, IoResult::Kind::end);
}

// WSAEnumNetworkEvents as Windows documents it for a reset: FD_CLOSE comes with WSAECONNRESET in
// its error slot. Wine 8 reports a reset as a graceful FD_CLOSE and recv then gives a plain end, so
// the documented answer is scripted over the real call.
decltype(win::pWSAEnumNetworkEvents)::Fn realEnumNetworkEvents = nullptr;
int WSAAPI enumWithResetCode(SOCKET s, WSAEVENT ev, LPWSANETWORKEVENTS ne) {
    const int rc = realEnumNetworkEvents(s, ev, ne);
    if (rc == 0 && (ne->lNetworkEvents & FD_CLOSE)) ne->iErrorCode[FD_CLOSE_BIT] = WSAECONNRESET;
    return rc;
}

// A peer that resets the connection (a close with a zero linger time sends RST): what it sent
// before is read, and then the link fails naming the reset rather than ending cleanly.
TEST(LinkSocket, AResetIsAFailureAfterWhatCameBefore) {
    EXPECT_FALSE(winsockStartup());
    realEnumNetworkEvents = win::pWSAEnumNetworkEvents.address();
    win::pWSAEnumNetworkEvents.replace(enumWithResetCode);
    struct Restore {
        ~Restore() { win::pWSAEnumNetworkEvents.replace(realEnumNetworkEvents); }
    } restore;
    Pair p;
    ASSERT_TRUE(p.link);
    p.peerSends("half a frame");
    linger hard{1, 0};
    ::setsockopt(p.peer.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    p.peer = unique_socket();
    std::string got;
    IoResult last{};
    for (int i = 0; i < 8 && last.kind != IoResult::Kind::failed && last.kind != IoResult::Kind::end; ++i) {
        auto r = p.link->wait(LinkSocket::Want::read, Clock::now() + generousBound);
        ASSERT_TRUE(r.readable);
        for (;;) {
            std::uint8_t buf[4096];
            last = p.link->recv(buf);
            if (last.kind != IoResult::Kind::done) break;
            got.append(reinterpret_cast<char*>(buf), last.n);
        }
    }
    EXPECT_EQ(got, "half a frame");
    ASSERT_EQ(last.kind, IoResult::Kind::failed) << "a reset read as a clean end";
    EXPECT_NE(last.err.text().find("(error 10054)"), std::string::npos) << last.err.text();
}

// A peer that does not read holds up the sends; the wait is then not writable until the peer
// has read, and then it is, without another send first.
TEST(LinkSocket, WritableAgainOnlyOnceASendThatWouldBlockHasRoom) {
    Pair p(4096);
    ASSERT_TRUE(p.link);
    auto r = p.link->wait(LinkSocket::Want::readWrite, Clock::now() + generousBound);
    EXPECT_TRUE(r.writable) << "a fresh socket is writable";

    const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    bool blocked = false;
    for (int i = 0; i < 10000 && !blocked; ++i) {
        IoResult s = p.link->send(chunk);
        ASSERT_NE(s.kind, IoResult::Kind::failed) << s.err.text();
        blocked = s.kind == IoResult::Kind::wouldBlock;
        sent += s.n;
    }
    ASSERT_TRUE(blocked) << "the sends never filled the buffers";
    r = p.link->wait(LinkSocket::Want::readWrite, Clock::now() + 200ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.writable) << "writable while the peer reads nothing";

    std::size_t read = 0;
    std::vector<char> buf(64 * 1024);
    while (read < sent) {
        const int n = ::recv(p.peer.get(), buf.data(), static_cast<int>(buf.size()), 0);
        ASSERT_GT(n, 0);
        read += static_cast<std::size_t>(n);
    }
    const auto t0 = Clock::now();
    r = p.link->wait(LinkSocket::Want::readWrite, t0 + generousBound);
    EXPECT_TRUE(r.writable);
    EXPECT_FALSE(r.timedOut);
    std::printf(
        "[ measured ] %zu bytes held up; writable %lld ms after the peer read them\n", sent,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
    EXPECT_EQ(p.link->send(chunk).kind, IoResult::Kind::done);
}

}  // namespace
}  // namespace vrel::net
