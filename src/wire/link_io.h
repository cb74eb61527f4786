// The link thread's I/O as the platform gives it: one non-blocking socket and one wait that also
// ends when the link's wake is set. Everything above (TLS, the tunnel, the WebSocket) only moves
// bytes; this is the one place where the thread waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vrel {

// Set from any thread (a put on `out`, a re-pair signal, a nudge, a stop); the link thread's
// waits return when it is set, and clear it as they do. A set that comes while no wait runs is
// kept for the next one. Never blocks.
class LinkWake {
public:
    virtual ~LinkWake() = default;
    virtual void set() = 0;
};

// What one recv or send did.
struct IoResult {
    enum class Kind {
        done,        // n bytes moved (n > 0)
        wouldBlock,  // nothing moved now; wait before trying again
        end,         // recv only: the peer's orderly end of the stream
        failed,      // the socket is broken: err says how
    };
    Kind kind = Kind::done;
    std::size_t n = 0;
    Error err;
};

// A connected, non-blocking TCP socket, used by the link thread only: no lock, and no other thread
// ever aborts it. Destroying it closes the connection at once.
class LinkSocket {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~LinkSocket() = default;

    virtual IoResult recv(std::span<std::uint8_t> buf) = 0;
    virtual IoResult send(std::span<const std::uint8_t> data) = 0;

    // What the wait is for besides the wake and the deadline. Without read, bytes that arrive
    // are left in the socket (its window then holds the peer back) until a wait asks for them.
    enum class Want { read, readWrite, write, wakeOnly };
    struct Ready {
        bool readable = false;  // a recv now moves bytes or reports the end or a failure (asked for
                                // with read or readWrite; a broken socket reports it always)
        bool writable = false;  // a send now moves bytes or fails (asked for with readWrite or write)
        bool woken = false;     // the link's wake was set (and is now clear)
        bool timedOut = false;  // `deadline` passed and nothing else happened
    };
    // The one wait: returns as soon as any of Ready's conditions holds, never later than
    // `deadline` (one already passed returns at once). Readiness may be reported once per change
    // (Windows signals it by edges): after readable, recv until wouldBlock; ask for writable only
    // after a send returned wouldBlock.
    virtual Ready wait(Want want, Clock::time_point deadline) = 0;

    // The socket's local IP address as inet_ntop writes it; empty when unknown.
    virtual std::string localAddress() const = 0;
};

}  // namespace vrel
