// The agent's WebSocket client (RFC 6455) as a byte engine: bytes from the server in, events out;
// messages in, frames out. No I/O and no threads: the link thread feeds it and writes what it gives.
//
// Frames go out whole and one at a time, control first: the pong for the latest ping (an older
// unsent pong is replaced), then a close frame (ours or the echo of the server's), overtake queued
// messages, never a frame already begun. Messages still queued at a close are dropped, and after a
// close frame nothing more is sent.
//
// Text messages are handed over as bytes without a UTF-8 check: the session reads text and binary
// alike as JSON, and the JSON reader refuses ill-formed UTF-8 (which ends the session with 1007).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "wire/url.h"
#include "wire/ws_frame.h"
#include "wire/ws_handshake.h"

namespace vrel {

struct WsClientEvent {
    enum class Kind {
        none,     // more bytes are needed
        opened,   // the server accepted the upgrade
        message,  // a whole text or binary message: opcode, data
        ping,     // a ping came (its pong is queued): data is its payload
        ended,    // the connection is over: err says why, httpStatus for a refused upgrade
    };
    Kind kind = Kind::none;
    WsOpcode opcode = WsOpcode::text;
    std::vector<std::uint8_t> data;
    Error err;
    int httpStatus = 0;  // ended during the handshake with a whole answer: its status
};

class WsClient {
public:
    explicit WsClient(RandomSource random);

    // Starts the opening handshake for `url` with the extra headers, sent in this order after the
    // fixed ones: the request is the first thing to send. Headers that cannot be sent are an error.
    Error open(const WsUrl& url, const WsHeaders& headers);

    // Largest whole message (all its fragments) handed over. Larger: close 1009 and the end.
    void setReadLimit(std::size_t limit) { decoder_.setReadLimit(limit); }

    // Bytes from the server, in any pieces; next() tells what they held.
    void receive(std::span<const std::uint8_t> in);
    // The server ended the byte stream: once the bytes received are used up, the connection ends.
    void peerEnded();
    // The next event. A close from the server queues its echo and ends the connection, naming its
    // status; a protocol violation queues close 1002 and ends it. Once ended, always ended.
    WsClientEvent next();

    // Queues `text` as one masked FIN text frame. An error once a close frame is queued or sent.
    Error sendText(std::string_view text);
    // Queues our close frame with `code` and `reason`; data waiting behind it is dropped. The
    // server's answering close frame then ends the connection ("WebSocket closed with status N").
    void close(std::uint16_t code, std::string_view reason);

    // Appends the next whole frame (or the handshake request) to send and returns true; false when
    // nothing waits.
    bool nextFrame(std::vector<std::uint8_t>& into);
    bool wantsToSend() const;

    // Bytes received that next() has not read yet.
    std::size_t buffered() const { return in_.size() - inPos_; }
    // For a reader that holds back from next() while a message it took waits downstream: takes the
    // pings that wait behind whole data frames and pongs, queuing the pong for the latest, and
    // leaves every other byte for next() in its order. It looks no further than the first frame
    // that is not whole or is anything else (a close, a violation). True when it took a ping.
    bool takePingsAhead();
    // A close frame has been queued or sent (ours or the echo).
    bool closing() const { return closeQueued_; }
    bool ended() const { return ended_; }

private:
    enum class Phase { idle, handshake, open };

    WsClientEvent end(Error err, int httpStatus = 0);
    void queueClose(std::vector<std::uint8_t> payload);
    std::vector<std::uint8_t> frame(WsOpcode op, std::span<const std::uint8_t> payload);

    RandomSource random_;
    Phase phase_ = Phase::idle;
    std::optional<WsAnswerParser> answer_;
    WsDecoder decoder_;
    std::vector<std::uint8_t> in_;
    std::size_t inPos_ = 0;
    bool peerEnded_ = false;
    bool ended_ = false;
    Error endErr_;
    int endStatus_ = 0;
    std::uint16_t ourCloseCode_ = 0;  // set once we closed first

    // Waiting to go out, in this order.
    std::string request_;
    std::optional<std::vector<std::uint8_t>> pong_;
    std::optional<std::vector<std::uint8_t>> close_;
    std::deque<std::string> texts_;
    bool closeQueued_ = false;
    bool closeSent_ = false;
};

}  // namespace vrel
