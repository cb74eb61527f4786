#include "net/tcp_win.h"
#include "net/wide_win.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vrel::net {

namespace {

win::unique_kernel_handle newEvent() {
    return win::unique_kernel_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

const Error& errAborted() {
    static const Error e("connection aborted");
    return e;
}

struct addrinfoDeleter {
    void operator()(ADDRINFOW* a) const { ::FreeAddrInfoW(a); }
};
using unique_addrinfo = std::unique_ptr<ADDRINFOW, addrinfoDeleter>;

// A name lookup cannot be interrupted, so it runs on a thread of its own that the dial may leave
// behind on a stop request; the shared state outlives whichever side finishes last.
struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    unique_addrinfo list;
};

Result<unique_addrinfo> resolve(const std::string& host, std::uint16_t port, std::stop_token st) {
    auto lk = std::make_shared<Lookup>();
    std::thread([lk, node = widen(host), service = std::to_wstring(port)] {
        ADDRINFOW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        ADDRINFOW* list = nullptr;
        int rc = ::GetAddrInfoW(node.c_str(), service.c_str(), &hints, &list);
        std::lock_guard g(lk->mu);
        lk->rc = rc;
        lk->list.reset(list);
        lk->done = true;
        lk->cv.notify_all();
    }).detach();
    std::unique_lock g(lk->mu);
    if (!lk->cv.wait(g, st, [&] { return lk->done; })) return {nullptr, Error("cancelled")};
    if (lk->rc != 0) return {nullptr, Error("look up " + host + ": " + systemErrorText(lk->rc))};
    return {std::move(lk->list), {}};
}

// Connects `s` while waiting on the abort event too; afterwards the socket is blocking again and
// used only through overlapped calls.
Error connectOne(SOCKET s, const ADDRINFOW& ai, HANDLE abortEvent) {
    auto ev = newEvent();
    if (!ev || ::WSAEventSelect(s, ev.get(), FD_CONNECT) != 0) {
        return Error(systemErrorText(::WSAGetLastError()));
    }
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
        int e = ::WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return Error(systemErrorText(e));
        HANDLE waits[2] = {ev.get(), abortEvent};
        DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) return Error("cancelled");
        WSANETWORKEVENTS ne{};
        if (::WSAEnumNetworkEvents(s, ev.get(), &ne) != 0) {
            return Error(systemErrorText(::WSAGetLastError()));
        }
        if (int ce = ne.iErrorCode[FD_CONNECT_BIT]) return Error(systemErrorText(ce));
    }
    ::WSAEventSelect(s, nullptr, 0);
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    return {};
}

}  // namespace

Error winsockStartup() {
    static const int rc = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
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
    ::SetEvent(abortEvent_.get());
    shutdownIfIdle();
}

// The socket stays open until the destructor, so a racing call never sees a reused handle; the
// shutdown only tells the peer at once. It waits until no overlapped transfer is left: Wine's
// server can crash when a socket is shut down under a pending receive that is then cancelled
// and closed.
void TcpStream::shutdownIfIdle() {
    if (!aborted_.load() || inFlight_ > 0 || shutDown_) return;
    shutDown_ = true;
    ::shutdown(sock_.get(), SD_BOTH);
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
    ::ResetEvent(ev);
    WSABUF b{static_cast<ULONG>(std::min<std::size_t>(len, 1u << 30)), reinterpret_cast<char*>(data)};
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD flags = 0;
    int rc = d == Direction::receive
                 ? ::WSARecv(sock_.get(), &b, 1, nullptr, &flags, &ov, nullptr)
                 : ::WSASend(sock_.get(), &b, 1, nullptr, 0, &ov, nullptr);
    if (rc != 0) {
        int e = ::WSAGetLastError();
        if (e != WSA_IO_PENDING) {
            if (aborted_.load()) return {0, errAborted()};
            return {0, Error(systemErrorText(static_cast<unsigned long>(e)))};
        }
    }
    HANDLE waits[2] = {ev, abortEvent_.get()};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) ::CancelIoEx(reinterpret_cast<HANDLE>(sock_.get()), &ov);
    DWORD n = 0;
    // Waits for the transfer (or its cancellation) to finish: `ov` and `data` must outlive it.
    BOOL ok = ::WSAGetOverlappedResult(sock_.get(), &ov, &n, TRUE, &flags);
    if (w != WAIT_OBJECT_0 || aborted_.load()) return {0, errAborted()};
    if (!ok) return {0, Error(systemErrorText(static_cast<unsigned long>(::WSAGetLastError())))};
    return {n, {}};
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

Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, std::uint16_t port,
                                           std::stop_token st) {
    const std::string where = "connect to " + host + ":" + std::to_string(port) + ": ";
    if (Error e = winsockStartup()) return {nullptr, Error(where + e.text())};
    auto list = resolve(host, port, st);
    if (list.err) return {nullptr, Error(where + list.err.text())};

    win::unique_kernel_handle abortEvent = newEvent();
    if (!abortEvent) return {nullptr, Error(where + systemErrorText(::GetLastError()))};
    std::stop_callback onStop(st, [ev = abortEvent.get()] { ::SetEvent(ev); });

    Error last(where + "no address");
    for (const ADDRINFOW* ai = list.value.get(); ai; ai = ai->ai_next) {
        // A loopback refusal can beat the abort event; a stop request always wins.
        if (st.stop_requested()) return {nullptr, Error(where + "cancelled")};
        unique_socket s(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
        if (!s) {
            last = Error(where + systemErrorText(static_cast<unsigned long>(::WSAGetLastError())));
            continue;
        }
        Error e = connectOne(s.get(), *ai, abortEvent.get());
        if (!e) {
            BOOL on = TRUE;
            ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                         sizeof on);
            return {std::make_unique<TcpStream>(std::move(s), std::move(abortEvent)), {}};
        }
        last = Error(where + e.text());
        if (st.stop_requested()) break;
    }
    return {nullptr, last};
}

}  // namespace vrel::net
