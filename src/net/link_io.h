// What the link thread works with: a TLS client that only transforms bytes, and a non-blocking
// socket with one wait on everything the link can wait for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vrel {

// A TLS client as a byte engine: no I/O. Bytes from below go in through receive, bytes to write
// down come out of takeOutgoing; the application's bytes go in through send and come out of
// takePlain.
class TlsEngine {
public:
    virtual ~TlsEngine() = default;
    // The first handshake token, to outgoing.
    virtual Error start() = 0;
    // Bytes from below (socket or tunnel). An empty span is the end of those bytes: a clean end
    // only right after the peer's close_notify (or its Wine form, an empty record), else an error.
    virtual Error receive(std::span<const std::uint8_t> in) = 0;
    // Application bytes, encrypted to outgoing; held back until the handshake is done.
    virtual Error send(std::span<const std::uint8_t> plain) = 0;
    virtual void takeOutgoing(std::vector<std::uint8_t>& into) = 0;
    virtual void takePlain(std::vector<std::uint8_t>& into) = 0;
    // The handshake is done and the certificate accepted.
    virtual bool open() const = 0;
    // The peer's close_notify was seen (or its Wine form followed by the end of the bytes).
    virtual bool peerClosed() const = 0;
    // Queues our close_notify; once.
    virtual void shutdown() = 0;
};

// One transfer of the link's socket.
struct IoResult {
    enum Kind { done, wouldBlock, end, failed };
    std::size_t n = 0;
    Kind kind = done;
    Error err;
};

// The link thread's socket: non-blocking, used by that thread only; no lock, no abort from others.
class LinkSocket {
public:
    virtual ~LinkSocket() = default;
    virtual IoResult recv(std::span<std::uint8_t> buf) = 0;
    virtual IoResult send(std::span<const std::uint8_t> data) = 0;
    // One wait: readable, writable (only when asked), the link's wake event set, or the deadline.
    struct Ready {
        bool readable = false, writable = false, woken = false, timedOut = false;
    };
    virtual Ready wait(bool wantWrite, std::chrono::steady_clock::time_point deadline) = 0;
    virtual std::string localAddress() const = 0;
};

}  // namespace vrel
