#include "net/tcp_win.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/calls_win.h"
#include "base/utf16_win.h"
#include "net/detached.h"

namespace vrel::net {

namespace {

win::unique_kernel_handle newEvent() {
    return win::unique_kernel_handle(win::pCreateEventW(nullptr, TRUE, FALSE, nullptr));
}

const Error& errAborted() {
    static const Error e("connection aborted");
    return e;
}

const Error& errTimedOut() {
    static const Error e("timed out: nothing heard from the peer in time");
    return e;
}

// Milliseconds until `limit`'s deadline, rounded up so a wait never ends just before it; INFINITE
// without a limit. A deadline further away than a DWORD of milliseconds waits in several goes.
DWORD waitMillis(const Watchdog* limit) {
    if (!limit) return INFINITE;
    const auto left = limit->at() - Watchdog::Clock::now();
    if (left <= Watchdog::Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}


std::string addressText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = sa->sa_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    if (!win::pinet_ntop(sa->sa_family, raw, buf, sizeof buf)) return {};
    return buf;
}

// The socket address of a literal, or false when it is not one.
bool toSockaddr(const Address& a, sockaddr_storage& out, int& len) {
    out = {};
    if (a.v6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = win::phtons(a.port);
        len = sizeof *in6;
        return win::pinet_pton(AF_INET6, a.ip.c_str(), &in6->sin6_addr) == 1;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
    in4->sin_family = AF_INET;
    in4->sin_port = win::phtons(a.port);
    len = sizeof *in4;
    return win::pinet_pton(AF_INET, a.ip.c_str(), &in4->sin_addr) == 1;
}

// One connection attempt of a race: its socket and the event its connect completion sets.
struct Attempt {
    win::unique_kernel_handle event;
    unique_socket sock;  // closed before its event; closing it ends a pending connect
    bool pending = false;
    void close() {
        sock.reset();
        event.reset();
        pending = false;
    }
};

// Starts a non-blocking connect; an error when it failed at once. `done` is set when it
// connected at once (a loopback connect may).
Error startConnect(const Address& a, Attempt& at, bool& done) {
    done = false;
    sockaddr_storage sa;
    int len = 0;
    if (!toSockaddr(a, sa, len)) return Error("bad address " + a.ip);
    at.sock = unique_socket(win::pWSASocketW(sa.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!at.sock) return Error(systemErrorText(static_cast<unsigned long>(win::pWSAGetLastError())));
    at.event = newEvent();
    if (!at.event || win::pWSAEventSelect(at.sock.get(), at.event.get(), FD_CONNECT) != 0) {
        return Error(systemErrorText(static_cast<unsigned long>(win::pWSAGetLastError())));
    }
    if (win::pconnect(at.sock.get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
        done = true;
        return {};
    }
    int e = win::pWSAGetLastError();
    if (e != WSAEWOULDBLOCK) return Error(systemErrorText(static_cast<unsigned long>(e)));
    at.pending = true;
    return {};
}

// How a pending attempt whose event fired ended: no error when it connected.
Error finishConnect(Attempt& at) {
    at.pending = false;
    WSANETWORKEVENTS ne{};
    if (win::pWSAEnumNetworkEvents(at.sock.get(), at.event.get(), &ne) != 0) {
        return Error(systemErrorText(static_cast<unsigned long>(win::pWSAGetLastError())));
    }
    if (!(ne.lNetworkEvents & FD_CONNECT)) {
        at.pending = true;  // not finished after all
        return {};
    }
    if (int ce = ne.iErrorCode[FD_CONNECT_BIT]) return Error(systemErrorText(static_cast<unsigned long>(ce)));
    return {};
}

// The winner becomes a blocking socket again, used only through overlapped calls.
unique_socket claim(Attempt& at) {
    win::pWSAEventSelect(at.sock.get(), nullptr, 0);
    u_long blocking = 0;
    win::pioctlsocket(at.sock.get(), FIONBIO, &blocking);
    BOOL on = TRUE;
    win::psetsockopt(at.sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return std::move(at.sock);
}

}  // namespace

Error winsockStartup() {
    static const int rc = [] {
        WSADATA data;
        return win::pWSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (rc != 0) return Error("winsock start-up: " + systemErrorText(static_cast<unsigned long>(rc)));
    return {};
}

TcpStream::TcpStream(unique_socket s, win::unique_kernel_handle abortEvent)
    : sock_(std::move(s)),
      abortEvent_(std::move(abortEvent)),
      readEvent_(newEvent()),
      writeEvent_(newEvent()) {}

void TcpStream::abort() {
    std::lock_guard g(ioMu_);
    aborted_.store(true);
    win::pSetEvent(abortEvent_.get());
    shutdownIfIdle();
}

// The socket stays open until the destructor, so a racing call never sees a reused handle; the
// shutdown only tells the peer at once. It waits until no overlapped transfer is left: Wine's
// server can crash when a socket is shut down under a pending receive that is then cancelled
// and closed.
void TcpStream::shutdownIfIdle() {
    if (!aborted_.load() || inFlight_ > 0 || shutDown_) return;
    shutDown_ = true;
    win::pshutdown(sock_.get(), SD_BOTH);
}

Result<std::size_t> TcpStream::transfer(Direction d, std::uint8_t* data, std::size_t len) {
    HANDLE ev = d == Direction::receive ? readEvent_.get() : writeEvent_.get();
    if (!ev) return {0, Error("no event for socket I/O")};
    {
        std::lock_guard g(ioMu_);
        if (aborted_.load()) return {0, errAborted()};
        ++inFlight_;
    }
    auto r = overlapped(d, ev, data, len);
    std::lock_guard g(ioMu_);
    --inFlight_;
    shutdownIfIdle();
    return r;
}

Result<std::size_t> TcpStream::overlapped(Direction d, HANDLE ev, std::uint8_t* data,
                                          std::size_t len) {
    win::pResetEvent(ev);
    WSABUF b{static_cast<ULONG>(std::min<std::size_t>(len, 1u << 30)), reinterpret_cast<char*>(data)};
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD flags = 0;
    int rc = d == Direction::receive
                 ? win::pWSARecv(sock_.get(), &b, 1, nullptr, &flags, &ov, nullptr)
                 : win::pWSASend(sock_.get(), &b, 1, nullptr, 0, &ov, nullptr);
    if (rc != 0) {
        int e = win::pWSAGetLastError();
        if (e != WSA_IO_PENDING) {
            if (aborted_.load()) return {0, errAborted()};
            return {0, Error(systemErrorText(static_cast<unsigned long>(e)))};
        }
    }
    HANDLE waits[2] = {ev, abortEvent_.get()};
    DWORD w;
    for (;;) {
        // The limit is read afresh each time: it may have been set, or its deadline moved, while
        // this transfer waited.
        Watchdog* limit = limit_.load();
        w = win::pWaitForMultipleObjects(2, waits, FALSE, waitMillis(limit));
        if (w != WAIT_TIMEOUT || (limit && limit->expired())) break;
    }
    if (w != WAIT_OBJECT_0) win::pCancelIoEx(reinterpret_cast<HANDLE>(sock_.get()), &ov);
    DWORD n = 0;
    // Waits for the transfer (or its cancellation) to finish: `ov` and `data` must outlive it.
    BOOL ok = win::pWSAGetOverlappedResult(sock_.get(), &ov, &n, TRUE, &flags);
    if (w == WAIT_TIMEOUT) return {0, errTimedOut()};
    if (w != WAIT_OBJECT_0 || aborted_.load()) return {0, errAborted()};
    if (!ok) return {0, Error(systemErrorText(static_cast<unsigned long>(win::pWSAGetLastError())))};
    return {n, {}};
}

std::string TcpStream::localAddress() const {
    sockaddr_storage sa{};
    int len = sizeof sa;
    if (win::pgetsockname(sock_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return addressText(reinterpret_cast<const sockaddr*>(&sa));
}

Result<std::size_t> TcpStream::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return {0, Error("read: empty buffer")};
    auto r = transfer(Direction::receive, buf.data(), buf.size());
    if (r.err) return {0, Error("read: " + r.err.text())};
    return r;
}

Error TcpStream::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        // WSASend does not write through its buffer; the cast only fits the WSABUF type.
        auto r = transfer(Direction::send, const_cast<std::uint8_t*>(data.data()), data.size());
        if (r.err) return Error("write: " + r.err.text());
        if (r.value == 0) return Error("write: connection closed");
        data = data.subspan(r.value);
    }
    return {};
}

Result<std::vector<Address>> systemResolve(const std::string& host, std::uint16_t port,
                                           std::stop_token st) {
    auto found = runDetached(
        [node = win::utf16(host), service = std::to_wstring(port)] {
            ADDRINFOW hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            ADDRINFOW* list = nullptr;
            int rc = win::pGetAddrInfoW(node.c_str(), service.c_str(), &hints, &list);
            win::unique_addresses owner(list);
            std::vector<Address> out;
            for (const ADDRINFOW* ai = list; rc == 0 && ai; ai = ai->ai_next) {
                if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
                std::string ip = addressText(ai->ai_addr);
                if (!ip.empty()) out.push_back({ip, 0});
            }
            return std::make_pair(rc, std::move(out));
        },
        st);
    if (!found) return {{}, Error("cancelled")};
    if (found->first != 0) {
        return {{}, Error("look up " + host + ": " + systemErrorText(static_cast<unsigned long>(found->first)))};
    }
    for (Address& a : found->second) a.port = port;
    return {std::move(found->second), {}};
}

Result<StreamPtr> dialRace(const std::string& host, std::uint16_t port, const Resolver& resolve,
                           std::stop_token st) {
    auto tcp = dialTcp(host, port, resolve, st);
    if (tcp.err) return {nullptr, tcp.err};
    return {std::move(tcp.value), {}};
}

Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, std::uint16_t port,
                                           std::stop_token st) {
    return dialTcp(host, port, systemResolve, st);
}

Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, std::uint16_t port,
                                           const Resolver& resolve, std::stop_token st) {
    const std::string where = "connect to " + host + ":" + std::to_string(port) + ": ";
    if (Error e = winsockStartup()) return {nullptr, Error(where + e.text())};
    auto list = resolve(host, port, st);
    if (list.err) return {nullptr, Error(where + list.err.text())};
    if (st.stop_requested()) return {nullptr, Error(where + "cancelled")};
    std::vector<Address> order = interleaveFamilies(list.value);
    // One wait covers the abort event and every pending attempt.
    if (order.size() > MAXIMUM_WAIT_OBJECTS - 1) order.resize(MAXIMUM_WAIT_OBJECTS - 1);

    win::unique_kernel_handle abortEvent = newEvent();
    if (!abortEvent) return {nullptr, Error(where + systemErrorText(win::pGetLastError()))};
    std::stop_callback onStop(st, [ev = abortEvent.get()] { win::pSetEvent(ev); });

    std::vector<Attempt> attempts(order.size());
    RaceSchedule schedule(order.size());
    Error last(where + "no address");
    auto won = [&](Attempt& at) -> Result<std::unique_ptr<TcpStream>> {
        return {std::make_unique<TcpStream>(claim(at), std::move(abortEvent)), {}};
    };
    while (true) {
        // A loopback refusal can beat the abort event; a stop request always wins.
        if (st.stop_requested()) return {nullptr, Error(where + "cancelled")};
        auto now = RaceSchedule::Clock::now();
        while (auto i = schedule.due(now)) {
            bool done = false;
            if (Error e = startConnect(order[*i], attempts[*i], done)) {
                last = Error(where + e.text());
                attempts[*i].close();
                schedule.failed(*i);
            } else if (done) {
                return won(attempts[*i]);
            }
        }
        if (schedule.lost()) return {nullptr, last};

        std::vector<HANDLE> waits{abortEvent.get()};
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (attempts[i].pending) {
                waits.push_back(attempts[i].event.get());
                which.push_back(i);
            }
        }
        DWORD timeout = INFINITE;
        if (auto at = schedule.nextAt()) {
            auto later = RaceSchedule::Clock::now();
            using std::chrono::milliseconds;
            timeout = *at <= later ? 0 : static_cast<DWORD>(std::chrono::ceil<milliseconds>(*at - later).count());
        }
        DWORD w = win::pWaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
        if (w == WAIT_TIMEOUT) continue;
        if (w == WAIT_OBJECT_0) return {nullptr, Error(where + "cancelled")};
        if (w < WAIT_OBJECT_0 + 1 || w >= WAIT_OBJECT_0 + waits.size()) {
            return {nullptr, Error(where + systemErrorText(win::pGetLastError()))};
        }
        std::size_t i = which[w - WAIT_OBJECT_0 - 1];
        Error e = finishConnect(attempts[i]);
        if (attempts[i].pending) continue;
        if (!e) return won(attempts[i]);
        last = Error(where + e.text());
        attempts[i].close();
        schedule.failed(i);
    }
}

}  // namespace vrel::net
