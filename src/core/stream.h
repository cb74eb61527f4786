// A connected byte stream under the WebSocket client: plain TCP or TLS over it. The network layer
// implements it; the core only uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "core/watchdog.h"

namespace vrel {

class Stream {
public:
    virtual ~Stream() = default;
    // Reads at least one byte and at most buf.size(). A value of 0 with no error is the peer's
    // orderly end of the stream.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    // Writes every byte or fails.
    virtual Error write(std::span<const std::uint8_t> data) = 0;
    // Drops the connection at once: a read or write blocked in another thread fails promptly.
    // Safe from any thread, any number of times.
    virtual void abort() = 0;
    // Ends the stream the way its protocol has for it (TLS sends close_notify), waiting no longer
    // than its wait limit allows, then aborts it. Only from the thread that reads, between reads.
    virtual void close() { abort(); }
    // Bounds every wait of this stream, and of the streams it runs over, by `limit`: a read or
    // write still waiting when it expires fails (and the limit raises its owner's cancellation).
    // Null lifts the bound. Any thread; `limit` must outlive the waits it bounds.
    virtual void limitWaits(Watchdog* limit) = 0;
    // The local IP address of the socket under the stream (to the proxy when tunnelling), as
    // text; empty when there is no socket.
    virtual std::string localAddress() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

enum class Security { plain, tls };

}  // namespace vrel
