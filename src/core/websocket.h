// The agent's WebSocket client (RFC 6455): opening handshake, masked client frames, control frames
// answered on its own while a read is in progress. Runs over any Stream; no OS header.
//
// Threads: one reader (read, closeWith) and any number of writers (writeText) at a time; closeNow
// from any thread. Every frame, the reader's pongs and close frames included, goes out whole under one
// lock, so frames never interleave.
//
// Text messages are handed over as bytes without a UTF-8 check: the session reads text and binary
// alike as JSON, and the JSON reader refuses ill-formed UTF-8 (which ends the session with 1007).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "core/stream.h"
#include "wire/ws_frame.h"

namespace vrel {

// Opens the byte stream under a connection: the network layer's dial in production (the
// caller hands it in; the core does not reach up for it), an in-memory pipe in tests.
using WsDialer = std::function<Result<StreamPtr>(const std::string& host, std::uint16_t port,
                                                      Security security, std::stop_token st)>;

struct DialOptions {
    // Extra handshake headers, sent in this order after the fixed ones.
    std::vector<std::pair<std::string, std::string>> headers;
    // Called on the reading thread for every ping; returning false sends no pong. Unset: always pong.
    std::function<bool(std::span<const std::uint8_t> payload)> onPing;
    RandomSource random = systemRandom;
    WsDialer dialer;  // required
    // How long closeWith waits for the server's close frame before dropping the connection.
    std::chrono::milliseconds closeTimeout = std::chrono::seconds(5);
};

struct DialError {
    Error err;
    int httpStatus = 0;  // 0 when no HTTP answer came
};

struct WsDialResult;

// What WsConn::read fails with when a stop request ended it, as opposed to a failure of its own.
// Recognised by identity.
extern const Error errWsReadCancelled;

struct WsMessage {
    WsOpcode opcode = WsOpcode::text;  // text or binary
    std::vector<std::uint8_t> data;
};

class WsConn {
public:
    ~WsConn();
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    // Largest whole message (all its fragments) that read returns. Larger: close 1009, drop, error.
    void setReadLimit(std::size_t limit);

    // One whole text or binary message. Pings, pongs and close frames are handled inside: a close
    // from the server is echoed and the read fails naming its status; a protocol violation sends close
    // 1002 and fails. Once a read has failed, every later read fails with the same error.
    // A stop request on `st` (or on the dial's token) aborts the read at once.
    Result<WsMessage> read(std::stop_token st = {});

    // Sends `text` as one masked FIN text frame.
    Error writeText(std::string_view text, std::stop_token st = {});

    // Sends a close frame with `code` and `reason`, waits up to closeTimeout for the server's close
    // frame (data in between is discarded), then drops the connection. Call on the reading thread.
    void closeWith(std::uint16_t code, std::string_view reason);

    // Bounds every wait on the connection, in reads, writes and closeWith, by `limit` (see
    // Stream::limitWaits). Null lifts the bound. Any thread.
    void limitWaits(Watchdog* limit);

    // The local IP address of the connection's socket; empty when unknown.
    std::string localAddress() const;

    // Drops the connection without a close frame; a blocked read or write fails promptly.
    // Any thread, any number of times.
    void closeNow();

private:
    friend WsDialResult wsDial(std::stop_token, std::string_view, DialOptions);
    WsConn(StreamPtr stream, DialOptions opts, std::stop_token st);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct WsDialResult {
    std::unique_ptr<WsConn> conn;  // set on success
    DialError error;               // set on failure
};

// Connects to a ws:// or wss:// URL and performs the opening handshake. A stop request on `st`
// aborts the dial or the handshake at once, and later drops the connection it returned.
WsDialResult wsDial(std::stop_token st, std::string_view url, DialOptions opts);

}  // namespace vrel
