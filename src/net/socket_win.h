// The link thread's Winsock pieces: its wake (an event), its non-blocking socket with one wait
// (WSAEventSelect and one WaitForMultipleObjects over the socket's event and the wake), the
// connect race and the name lookup on that same wait, each bounded by the dial's deadline.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/handle_win.h"
#include "core/link_net.h"
#include "net/race.h"
#include "net/tcp_win.h"
#include "wire/link_io.h"

namespace vrel::net {

using Clock = std::chrono::steady_clock;

// An auto-reset event: a wait that returns on it has cleared it, and a set while no wait runs is
// kept for the next one.
class WinLinkWake final : public LinkWake {
public:
    WinLinkWake();
    void set() override;
    HANDLE handle() const { return ev_.get(); }
    // Whether it was set, clearing it.
    bool take();

private:
    win::unique_kernel_handle ev_;
};

// The network events seen while the socket was being connected, handed on to its wait.
struct SocketEvents {
    bool readable = false;
    bool closed = false;
};

// A connected socket in non-blocking mode with FD_READ, FD_WRITE and FD_CLOSE selected on its
// own event. Used by the link thread only.
class WinLinkSocket final : public LinkSocket {
public:
    WinLinkSocket(unique_socket s, win::unique_kernel_handle event, std::shared_ptr<WinLinkWake> wake,
                  SocketEvents seen = {});
    IoResult recv(std::span<std::uint8_t> buf) override;
    IoResult send(std::span<const std::uint8_t> data) override;
    Ready wait(Want want, Clock::time_point deadline) override;
    std::string localAddress() const override;

private:
    void collect();  // the socket's recorded network events, which also clears its event

    unique_socket sock_;
    win::unique_kernel_handle event_;
    std::shared_ptr<WinLinkWake> wake_;
    bool readPending_ = false;   // FD_READ recorded and no recv since
    bool closed_ = false;        // FD_CLOSE recorded: recv now gives the rest, then the end
    Error closeErr_;             // FD_CLOSE's own error (a reset): the end is then that failure
    bool writeBlocked_ = false;  // a send would block and no FD_WRITE came since
    Error broken_;               // the wait itself failed; the next recv reports it
};

// The dial's waits on a set of events and the link's wake, to a deadline. A wake that is not a
// stop (a put on `out` while dialling) is set again when the dial ends, for the session's wait.
class DialWaits {
public:
    DialWaits(std::shared_ptr<WinLinkWake> wake, std::stop_token st) : wake_(std::move(wake)), st_(std::move(st)) {}
    ~DialWaits();
    DialWaits(const DialWaits&) = delete;
    DialWaits& operator=(const DialWaits&) = delete;

    enum class Outcome { signalled, timedOut, stopped, failed };
    // Waits for one of `events` (at most MAXIMUM_WAIT_OBJECTS - 1); `which` is its index.
    Outcome wait(std::span<const HANDLE> events, Clock::time_point until, std::size_t& which);
    bool stopped() const { return st_.stop_requested(); }
    const std::shared_ptr<WinLinkWake>& wake() const { return wake_; }

private:
    std::shared_ptr<WinLinkWake> wake_;
    std::stop_token st_;
    bool keptWake_ = false;
};

// A won connection attempt: the socket (non-blocking, its events on `event`) and what it heard.
struct Connected {
    unique_socket sock;
    win::unique_kernel_handle event;
    SocketEvents seen;
};

// Races `order` (RaceSchedule) on the dial's waits; `where` starts every error. The deadline ends
// it with "timed out", a stop with "cancelled".
Result<Connected> raceAddresses(const std::vector<Address>& order, const std::string& where, DialWaits& waits,
                                Clock::time_point deadline);

// Name lookups on a helper thread. A lookup cut short (deadline or stop) is left to finish on its
// thread, and until it has, no other starts: the next dial waits for it, within its own bound,
// and then asks again. So at most one helper is ever left behind.
class LookupThread {
public:
    // The blocking lookup itself (GetAddrInfoW in production).
    using Lookup = std::function<Result<std::vector<Address>>(const std::string& host, std::uint16_t port)>;
    explicit LookupThread(Lookup lookup) : lookup_(std::move(lookup)) {}

    Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port, DialWaits& waits,
                                         Clock::time_point deadline);

private:
    struct Pending;
    Lookup lookup_;
    std::mutex mu_;  // guards straggler_ only, never across a wait
    std::shared_ptr<Pending> straggler_;
};

// The system's blocking lookup: the host's addresses in its order of preference.
Result<std::vector<Address>> getAddrInfo(const std::string& host, std::uint16_t port);

// The platform's connect for a link: the name looked up on `lookups`, the addresses raced, every
// wait on the link's wake and bounded by `deadline`.
Result<std::unique_ptr<LinkSocket>> connectLink(LookupThread& lookups, const std::shared_ptr<WinLinkWake>& wake,
                                                const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                                std::stop_token st, DialStep& step);

}  // namespace vrel::net
