#include "net/socket_win.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/calls_win.h"
#include "base/detached_thread.h"
#include "base/utf16_win.h"
#include "net/syserror_win.h"

namespace vrel::net {

namespace {

win::unique_kernel_handle newEvent(BOOL manualReset) {
    return win::unique_kernel_handle(win::pCreateEventW(nullptr, manualReset, FALSE, nullptr));
}

Error lastSocketError(const char* what) {
    return Error(std::string(what) + systemErrorText(static_cast<unsigned long>(win::pWSAGetLastError())));
}

// Milliseconds to `until`, rounded up so a wait never ends just before it; a deadline further than
// a DWORD of milliseconds is waited for in several goes.
DWORD millisTo(Clock::time_point until) {
    if (until == Clock::time_point::max()) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

constexpr long linkEvents = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE;

// One connection attempt of a race: its socket and the event its network events set. The socket
// has every event of the link selected from the start, so nothing recorded is lost when it wins.
struct Attempt {
    win::unique_kernel_handle event;
    unique_socket sock;  // closed before its event; closing it ends a pending connect
    bool pending = false;
    SocketEvents seen;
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
    if (!at.sock) return lastSocketError("");
    at.event = newEvent(TRUE);
    // WSAEventSelect makes the socket non-blocking.
    if (!at.event || win::pWSAEventSelect(at.sock.get(), at.event.get(), linkEvents) != 0) return lastSocketError("");
    BOOL on = TRUE;
    win::psetsockopt(at.sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (win::pconnect(at.sock.get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
        done = true;
        return {};
    }
    int e = win::pWSAGetLastError();
    if (e != WSAEWOULDBLOCK) return Error(systemErrorText(static_cast<unsigned long>(e)));
    at.pending = true;
    return {};
}

// How a pending attempt whose event fired ended: no error when it connected. What else it heard
// (data, the peer's close) is kept for the socket's wait.
Error finishConnect(Attempt& at) {
    at.pending = false;
    WSANETWORKEVENTS ne{};
    if (win::pWSAEnumNetworkEvents(at.sock.get(), at.event.get(), &ne) != 0) return lastSocketError("");
    if (ne.lNetworkEvents & FD_READ) at.seen.readable = true;
    if (ne.lNetworkEvents & FD_CLOSE) at.seen.closed = true;
    if (!(ne.lNetworkEvents & FD_CONNECT)) {
        at.pending = true;  // not finished after all
        return {};
    }
    if (int ce = ne.iErrorCode[FD_CONNECT_BIT]) return Error(systemErrorText(static_cast<unsigned long>(ce)));
    return {};
}

}  // namespace

WinLinkWake::WinLinkWake() : ev_(newEvent(FALSE)) {}

void WinLinkWake::set() { win::pSetEvent(ev_.get()); }

bool WinLinkWake::take() { return win::pWaitForSingleObject(ev_.get(), 0) == WAIT_OBJECT_0; }

WinLinkSocket::WinLinkSocket(unique_socket s, win::unique_kernel_handle event, std::shared_ptr<WinLinkWake> wake,
                             SocketEvents seen)
    : sock_(std::move(s)),
      event_(std::move(event)),
      wake_(std::move(wake)),
      readPending_(seen.readable),
      closed_(seen.closed) {}

IoResult WinLinkSocket::recv(std::span<std::uint8_t> buf) {
    if (broken_) return {IoResult::Kind::failed, 0, broken_};
    // Any recv re-enables FD_READ: it is recorded again while data is left.
    readPending_ = false;
    const int len = static_cast<int>(std::min<std::size_t>(buf.size(), 1u << 30));
    const int n = win::precv(sock_.get(), reinterpret_cast<char*>(buf.data()), len, 0);
    if (n > 0) return {IoResult::Kind::done, static_cast<std::size_t>(n), {}};
    // A reset reported with FD_CLOSE is a failure, also where recv then gives a plain end.
    if (n == 0)
        return closeErr_ ? IoResult{IoResult::Kind::failed, 0, closeErr_} : IoResult{IoResult::Kind::end, 0, {}};
    const int e = win::pWSAGetLastError();
    if (e == WSAEWOULDBLOCK) return {IoResult::Kind::wouldBlock, 0, {}};
    return {IoResult::Kind::failed, 0, Error("read: " + systemErrorText(static_cast<unsigned long>(e)))};
}

IoResult WinLinkSocket::send(std::span<const std::uint8_t> data) {
    const int len = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = win::psend(sock_.get(), reinterpret_cast<const char*>(data.data()), len, 0);
    if (n >= 0) return {IoResult::Kind::done, static_cast<std::size_t>(n), {}};
    const int e = win::pWSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
        // FD_WRITE is recorded again only once there is room after this refusal.
        writeBlocked_ = true;
        return {IoResult::Kind::wouldBlock, 0, {}};
    }
    return {IoResult::Kind::failed, 0, Error("write: " + systemErrorText(static_cast<unsigned long>(e)))};
}

void WinLinkSocket::collect() {
    WSANETWORKEVENTS ne{};
    if (win::pWSAEnumNetworkEvents(sock_.get(), event_.get(), &ne) != 0) {
        if (!broken_) broken_ = lastSocketError("read: ");
        return;
    }
    if (ne.lNetworkEvents & FD_READ) readPending_ = true;
    if (ne.lNetworkEvents & FD_CLOSE) {
        closed_ = true;
        if (const int ce = ne.iErrorCode[FD_CLOSE_BIT]) {
            closeErr_ = Error("read: " + systemErrorText(static_cast<unsigned long>(ce)));
        }
    }
    if (ne.lNetworkEvents & FD_WRITE) writeBlocked_ = false;
}

LinkSocket::Ready WinLinkSocket::wait(Want want, Clock::time_point deadline) {
    bool woken = false;
    for (;;) {
        collect();
        Ready r;
        // Network events are recorded by edges, so one left unread here is reported by the next
        // wait that asks for it. A broken wait ends every wait, or it would come round at once.
        const bool read = want == Want::read || want == Want::readWrite;
        const bool write = want == Want::write || want == Want::readWrite;
        r.readable = (read && (readPending_ || closed_)) || broken_;
        r.writable = write && !writeBlocked_;
        r.woken = woken || wake_->take();
        if (r.readable || r.writable || r.woken) return r;
        if (Clock::now() >= deadline) {
            r.timedOut = true;
            return r;
        }
        const HANDLE events[2] = {event_.get(), wake_->handle()};
        const DWORD w = win::pWaitForMultipleObjects(2, events, FALSE, millisTo(deadline));
        // Returning on the wake cleared it (an auto-reset event).
        if (w == WAIT_OBJECT_0 + 1) woken = true;
        if (w == WAIT_FAILED && !broken_) broken_ = Error("read: wait: " + systemErrorText(win::pGetLastError()));
    }
}

std::string WinLinkSocket::localAddress() const {
    sockaddr_storage sa{};
    int len = sizeof sa;
    if (win::pgetsockname(sock_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return addressText(reinterpret_cast<const sockaddr*>(&sa));
}

DialWaits::~DialWaits() {
    if (keptWake_) wake_->set();
}

DialWaits::Outcome DialWaits::wait(std::span<const HANDLE> events, Clock::time_point until, std::size_t& which) {
    std::vector<HANDLE> all{wake_->handle()};
    all.insert(all.end(), events.begin(), events.end());
    for (;;) {
        if (st_.stop_requested()) return Outcome::stopped;
        if (Clock::now() >= until) return Outcome::timedOut;
        const DWORD w = win::pWaitForMultipleObjects(static_cast<DWORD>(all.size()), all.data(), FALSE, millisTo(until));
        if (w == WAIT_TIMEOUT) continue;  // the loop's clock decides, for waits longer than a DWORD
        if (w == WAIT_OBJECT_0) {
            if (st_.stop_requested()) return Outcome::stopped;
            keptWake_ = true;
            continue;
        }
        if (w > WAIT_OBJECT_0 && w < WAIT_OBJECT_0 + all.size()) {
            which = w - WAIT_OBJECT_0 - 1;
            return Outcome::signalled;
        }
        return Outcome::failed;
    }
}

Result<Connected> raceAddresses(const std::vector<Address>& addresses, const std::string& where, DialWaits& waits,
                                Clock::time_point deadline) {
    std::vector<Address> order = addresses;
    // One wait covers the wake and every pending attempt.
    if (order.size() > MAXIMUM_WAIT_OBJECTS - 1) order.resize(MAXIMUM_WAIT_OBJECTS - 1);
    std::vector<Attempt> attempts(order.size());
    RaceSchedule schedule(order.size());
    Error last(where + "no address");
    const auto won = [](Attempt& at) -> Result<Connected> {
        return {{std::move(at.sock), std::move(at.event), at.seen}, {}};
    };
    for (;;) {
        // A loopback refusal can beat the wake; a stop request always wins.
        if (waits.stopped()) return {{}, Error(where + "cancelled")};
        while (auto i = schedule.due(Clock::now())) {
            bool done = false;
            if (Error e = startConnect(order[*i], attempts[*i], done)) {
                last = Error(where + e.text());
                attempts[*i].close();
                schedule.failed(*i);
            } else if (done) {
                return won(attempts[*i]);
            }
        }
        if (schedule.lost()) return {{}, last};

        std::vector<HANDLE> events;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (attempts[i].pending) {
                events.push_back(attempts[i].event.get());
                which.push_back(i);
            }
        }
        Clock::time_point until = deadline;
        if (auto next = schedule.nextAt()) until = std::min(until, *next);
        std::size_t index = 0;
        switch (waits.wait(events, until, index)) {
            case DialWaits::Outcome::stopped: return {{}, Error(where + "cancelled")};
            case DialWaits::Outcome::failed: return {{}, Error(where + systemErrorText(win::pGetLastError()))};
            case DialWaits::Outcome::timedOut:
                if (Clock::now() >= deadline) return {{}, Error(where + "timed out")};
                continue;
            case DialWaits::Outcome::signalled: break;
        }
        Attempt& at = attempts[which[index]];
        Error e = finishConnect(at);
        if (at.pending) continue;
        if (!e) return won(at);
        last = Error(where + e.text());
        at.close();
        schedule.failed(which[index]);
    }
}

// One lookup on its helper thread; shared with it, so whichever side ends last frees it.
struct LookupThread::Pending {
    win::unique_kernel_handle done = newEvent(TRUE);
    Result<std::vector<Address>> result;  // written before `done` is set, read after
};

Result<std::vector<Address>> LookupThread::resolve(const std::string& host, std::uint16_t port, DialWaits& waits,
                                                   Clock::time_point deadline) {
    const auto waitFor = [&](const std::shared_ptr<Pending>& p) -> std::optional<Error> {
        const HANDLE done = p->done.get();
        std::size_t which = 0;
        switch (waits.wait({&done, 1}, deadline, which)) {
            case DialWaits::Outcome::signalled: return std::nullopt;
            case DialWaits::Outcome::stopped: return Error("cancelled");
            case DialWaits::Outcome::timedOut: return Error("look up " + host + ": timed out");
            case DialWaits::Outcome::failed: break;
        }
        return Error("look up " + host + ": " + systemErrorText(win::pGetLastError()));
    };
    std::shared_ptr<Pending> before;
    {
        std::lock_guard g(mu_);
        before = straggler_;
    }
    // The lookup an earlier dial left behind ends first; its answer was for that dial.
    if (before) {
        if (auto e = waitFor(before)) return {{}, *e};
        std::lock_guard g(mu_);
        if (straggler_ == before) straggler_.reset();
    }
    auto pending = std::make_shared<Pending>();
    if (!pending->done) return {{}, Error("look up " + host + ": " + systemErrorText(win::pGetLastError()))};
    {
        std::lock_guard g(mu_);
        straggler_ = pending;
    }
    startDetached([pending, lookup = lookup_, host, port] {
        pending->result = lookup(host, port);
        win::pSetEvent(pending->done.get());
    });
    if (auto e = waitFor(pending)) return {{}, *e};
    {
        std::lock_guard g(mu_);
        if (straggler_ == pending) straggler_.reset();
    }
    return std::move(pending->result);
}

Result<std::vector<Address>> getAddrInfo(const std::string& host, std::uint16_t port) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    const std::wstring node = win::utf16(host), service = std::to_wstring(port);
    const int rc = win::pGetAddrInfoW(node.c_str(), service.c_str(), &hints, &list);
    win::unique_addresses owner(list);
    if (rc != 0) return {{}, Error("look up " + host + ": " + systemErrorText(static_cast<unsigned long>(rc)))};
    std::vector<Address> out;
    for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        std::string ip = addressText(ai->ai_addr);
        if (!ip.empty()) out.push_back({ip, port});
    }
    return {std::move(out), {}};
}

Result<std::unique_ptr<LinkSocket>> connectLink(LookupThread& lookups, const std::shared_ptr<WinLinkWake>& wake,
                                                const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                                std::stop_token st, DialStep& step) {
    const std::string where = "connect to " + host + ":" + std::to_string(port) + ": ";
    if (Error e = winsockStartup()) return {nullptr, Error(where + e.text())};
    DialWaits waits(wake, std::move(st));
    step = DialStep::resolve;
    auto list = lookups.resolve(host, port, waits, deadline);
    if (list.err) return {nullptr, Error(where + list.err.text())};
    step = DialStep::connect;
    auto c = raceAddresses(interleaveFamilies(list.value), where, waits, deadline);
    if (c.err) return {nullptr, c.err};
    return {std::make_unique<WinLinkSocket>(std::move(c.value.sock), std::move(c.value.event), wake, c.value.seen), {}};
}

}  // namespace vrel::net
