// A TLS client as a byte engine: ciphertext in from the socket (or the tunnel), ciphertext out to
// it, plaintext in and out above. No I/O and no waits of its own, so the link thread's one wait
// bounds the handshake like everything else. Schannel implements it on Windows; tests script it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace vrel {

class TlsEngine {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~TlsEngine() = default;

    // Begins the handshake: its first token goes to the outgoing bytes. Any check that must wait
    // for something other than the peer (the certificate chain's URL retrievals) ends by
    // `deadline`.
    virtual Error start(Clock::time_point deadline) = 0;
    // Ciphertext from below, any amount: partial records are kept for the next call, several
    // records in one call are all taken. A failure ends the engine for good. An empty span is the
    // end of the bytes from below: clean (peerClosed) right after an empty record, which is how
    // Wine reports close_notify; a truncation error anywhere else.
    virtual Error receive(std::span<const std::uint8_t> in) = 0;
    // Application bytes to protect; only once open().
    virtual Error send(std::span<const std::uint8_t> plain) = 0;
    // Appends the ciphertext waiting to go down and forgets it.
    virtual void takeOutgoing(std::vector<std::uint8_t>& into) = 0;
    // Appends the application bytes decrypted so far and forgets them.
    virtual void takePlain(std::vector<std::uint8_t>& into) = 0;
    // The handshake is done and the server's certificate accepted for the host.
    virtual bool open() const = 0;
    // The peer's close_notify came: nothing more will be decrypted.
    virtual bool peerClosed() const = 0;
    // Queues our close_notify in the outgoing bytes; nothing can be sent after it.
    virtual void shutdown() = 0;
};

}  // namespace vrel
