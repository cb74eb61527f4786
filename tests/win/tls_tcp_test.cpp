// Winsock streams, the system random source and System32-only binding, in one Wine process each.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/sysdll_win.h"
#include "net/dial.h"
#include "net/tcp_win.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
    unique_socket sock;
    std::uint16_t port = 0;

    Listener() {
        EXPECT_FALSE(winsockStartup());
        sock = unique_socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(sock.get(), 4), 0);
        int len = sizeof a;
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    unique_socket accept() { return unique_socket(::accept(sock.get(), nullptr, nullptr)); }
};

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TlsTcp, DialFailuresNameTheTarget) {
    std::uint16_t closedPort;
    {
        Listener l;
        closedPort = l.port;
    }
    std::stop_source stopped;
    stopped.request_stop();
    struct Case {
        const char* what;
        std::string host;
        std::uint16_t port;
        std::stop_token st;
        const char* detail;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", closedPort, {}, ""},
        {"unknown name", "no-such-host.invalid", 443, {}, "look up no-such-host.invalid"},
        {"stopped before it began", "127.0.0.1", closedPort, stopped.get_token(), "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = dial(c.host, c.port, Security::plain, c.st);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.value, nullptr);
        std::string want = "connect to " + c.host + ":" + std::to_string(c.port) + ": ";
        EXPECT_EQ(r.err.text().rfind(want, 0), 0u) << r.err.text();
        EXPECT_NE(r.err.text().find(c.detail), std::string::npos) << r.err.text();
    }
}

TEST(TlsTcp, RoundTripThenPeerEndIsZero) {
    Listener l;
    auto peer = std::async(std::launch::async, [&] {
        unique_socket s = l.accept();
        char buf[16];
        int n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n > 0) ::send(s.get(), buf, n, 0);
        ::shutdown(s.get(), SD_SEND);
        ::recv(s.get(), buf, sizeof buf, 0);  // until the client closes
    });
    auto c = dial("127.0.0.1", l.port, Security::plain, {});
    ASSERT_FALSE(c.err) << c.err.text();
    ASSERT_FALSE(c.value->write(bytes("abc")));
    std::string got;
    std::array<std::uint8_t, 8> buf;
    for (;;) {
        auto r = c.value->read(buf);
        ASSERT_FALSE(r.err) << r.err.text();
        if (r.value == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), r.value);
    }
    EXPECT_EQ(got, "abc");
    c.value.reset();
    ASSERT_EQ(peer.wait_for(10s), std::future_status::ready);
}

// A read and a write on `s` from threads of their own; against a peer that neither writes nor
// reads, both wait (the write is far more than the socket buffers hold).
std::pair<std::future<Error>, std::future<Error>> readAndWrite(Stream& s) {
    auto reader = std::async(std::launch::async, [&s] {
        std::array<std::uint8_t, 16> b;
        return s.read(b).err;
    });
    auto writer = std::async(std::launch::async, [&s] {
        std::vector<std::uint8_t> big(64 << 20, 0x5a);
        return s.write(big);
    });
    return {std::move(reader), std::move(writer)};
}

TEST(TlsTcp, AbortEndsBlockedReadAndWriteAtOnce) {
    Listener l;
    auto c = dial("127.0.0.1", l.port, Security::plain, {});
    ASSERT_FALSE(c.err) << c.err.text();
    unique_socket server = l.accept();  // never reads, never writes
    Stream& s = *c.value;

    auto [reader, writer] = readAndWrite(s);
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(writer.wait_for(10ms), std::future_status::timeout);

    auto t0 = std::chrono::steady_clock::now();
    s.abort();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "read still blocked";
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "write still blocked";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(reader.get());
    EXPECT_TRUE(writer.get());
    s.abort();
    std::array<std::uint8_t, 4> b;
    EXPECT_TRUE(s.read(b).err);
}

// A connection's watchdog bounds its waits on the socket: a write to a peer that stopped reading,
// and a read from one that went quiet, both end at its deadline (as moved by the last re-arm), and
// its expiry raises the owner's signal. Nothing else aborts the stream here.
TEST(TlsTcp, AWaitLimitEndsBlockedReadAndWriteAtItsDeadline) {
    Listener l;
    auto c = dial("127.0.0.1", l.port, Security::plain, {});
    ASSERT_FALSE(c.err) << c.err.text();
    unique_socket server = l.accept();  // never reads, never writes
    Stream& s = *c.value;
    std::stop_source owner;
    Watchdog limit(600ms, owner);
    s.limitWaits(&limit);

    auto [reader, writer] = readAndWrite(s);
    std::this_thread::sleep_for(300ms);  // the service's timing: a ping half-way
    limit.rearm();                       // the deadline is now 900 ms from the start
    EXPECT_EQ(reader.wait_for(450ms), std::future_status::timeout) << "ended at the old deadline";
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout) << "ended at the old deadline";
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "read still blocked";
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "write still blocked";
    EXPECT_EQ(reader.get().text(), "read: timed out: nothing heard from the peer in time");
    EXPECT_EQ(writer.get().text(), "write: timed out: nothing heard from the peer in time");
    EXPECT_TRUE(owner.stop_requested());
    EXPECT_TRUE(limit.fired());
}

TEST(TlsSystem, RandomAndSystemFolderBinding) {
    std::array<std::uint8_t, 32> a{}, b{};
    systemRandom(a);
    systemRandom(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});

    win::Proc<void (*)()> missing{win::bcrypt, "NoSuchEntryPoint", win::Need::optional};
    Error m = missing.bind();
    ASSERT_TRUE(m);
    EXPECT_EQ(m.text(), "win32: entry point NoSuchEntryPoint not found in bcrypt.dll");

    // Only System32 is searched: a DLL that exists nowhere there is an error, not a wider search.
    win::Dll absent{L"vrel-absent.dll"};
    win::Proc<void (*)()> p{absent, "F", win::Need::optional};
    Error e = p.bind();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "win32: cannot load vrel-absent.dll from the system directory");
}

}  // namespace
}  // namespace vrel::net
