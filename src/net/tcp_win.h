// Winsock TCP stream whose blocking calls an abort from any thread ends at once.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/calls_win.h"
#include "base/handle_win.h"
#include "net/dial.h"
#include "net/race.h"

namespace vrel::net {

using win::unique_socket;

// Every wait (connect, recv, send) is on the operation's own event and the stream's abort event,
// with the wait limit's deadline as its time-out, so abort() sets an event (and shuts the socket down once no transfer is pending): the socket
// itself is closed once, by the destructor, when no other thread can still be using it.
class TcpStream final : public Stream {
public:
    TcpStream(unique_socket s, win::unique_kernel_handle abortEvent);
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    Error write(std::span<const std::uint8_t> data) override;
    void abort() override;
    void limitWaits(Watchdog* limit) override { limit_.store(limit); }
    std::string localAddress() const override;
    bool aborted() const { return aborted_.load(); }

private:
    enum class Direction { receive, send };
    // One overlapped transfer of at most `len` bytes; 0 with no error is the peer's FIN.
    Result<std::size_t> transfer(Direction d, std::uint8_t* data, std::size_t len);
    // The Winsock call and its wait, started and finished (or cancelled) before it returns.
    Result<std::size_t> overlapped(Direction d, HANDLE ev, std::uint8_t* data, std::size_t len);
    void shutdownIfIdle();  // under ioMu_

    unique_socket sock_;
    win::unique_kernel_handle abortEvent_;
    win::unique_kernel_handle readEvent_;
    win::unique_kernel_handle writeEvent_;
    std::atomic<bool> aborted_{false};
    std::atomic<Watchdog*> limit_{nullptr};
    std::mutex ioMu_;
    int inFlight_ = 0;       // overlapped transfers not yet finished, under ioMu_
    bool shutDown_ = false;  // under ioMu_
};

// Winsock is started once per process; the error says why it could not be.
Error winsockStartup();

// Resolves host and races its addresses (RaceSchedule): the first connection wins and the other
// attempts are closed. A stop request on `st` ends the name lookup or the attempts at once.
Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, std::uint16_t port,
                                           std::stop_token st);
// The same with a resolver of the caller's.
Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, std::uint16_t port,
                                           const Resolver& resolve, std::stop_token st);

// Windows' text for a Winsock or system error code, with the number.
std::string systemErrorText(unsigned long code);

}  // namespace vrel::net
