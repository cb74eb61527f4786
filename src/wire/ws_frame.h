// WebSocket framing without I/O: the client's frame encoder and an incremental decoder of the
// server's frame stream that yields whole messages and control frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

enum class WsOpcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Close status codes the client itself sends.
inline constexpr std::uint16_t wsCloseNormal = 1000;
inline constexpr std::uint16_t wsCloseProtocolError = 1002;
inline constexpr std::uint16_t wsCloseInvalidData = 1007;
inline constexpr std::uint16_t wsCloseTooBig = 1009;

using WsMask = std::array<std::uint8_t, 4>;

// One frame with FIN set. With a mask the payload is masked (a client frame); without, it is sent
// as is (only test peers play the server).
std::vector<std::uint8_t> encodeWsFrame(WsOpcode opcode, std::span<const std::uint8_t> payload,
                                        std::optional<WsMask> mask);

// The payload of a close frame: the status in network order, then the reason. A reason longer than
// a control frame allows is cut at a UTF-8 character boundary.
std::vector<std::uint8_t> wsClosePayload(std::uint16_t code, std::string_view reason);

// Whether a status code may appear in a close frame received from the peer.
bool wsValidCloseCode(std::uint16_t code);

struct WsEvent {
    enum class Kind { none, message, ping, pong, close, fail };
    Kind kind = Kind::none;
    WsOpcode opcode = WsOpcode::text;   // message: text or binary
    std::vector<std::uint8_t> payload;  // message, ping, pong
    // close: the peer's status and reason (hasCode false for an empty close frame).
    // fail: the close status to send back and the reason.
    bool hasCode = false;
    std::uint16_t code = 0;
    std::string reason;
};

class WsDecoder {
public:
    static constexpr std::size_t noLimit = std::numeric_limits<std::size_t>::max();

    explicit WsDecoder(std::size_t readLimit = noLimit) : limit_(readLimit) {}
    void setReadLimit(std::size_t limit) { limit_ = limit; }

    // Consumes bytes until one event is complete or `in` runs out, and returns how many it took;
    // `out` is the event (Kind::none when more bytes are needed). After a fail event the decoder
    // stays failed and consumes nothing more.
    std::size_t feed(std::span<const std::uint8_t> in, WsEvent& out);
    // No part of a frame has been taken: the next byte fed begins one.
    bool atFrameStart() const { return !failed_ && headLen_ == 0 && !inPayload_; }

private:
    bool headerComplete(WsEvent& out);
    void finishFrame(WsEvent& out);
    void fail(WsEvent& out, std::uint16_t code, std::string reason);

    std::size_t limit_;
    bool failed_ = false;
    // The frame being read.
    std::array<std::uint8_t, 14> head_{};
    std::size_t headLen_ = 0;
    bool inPayload_ = false;
    bool fin_ = false;
    std::uint8_t opcode_ = 0;
    std::uint64_t remaining_ = 0;
    std::vector<std::uint8_t> control_;
    // The data message being assembled across fragments.
    bool inMessage_ = false;
    WsOpcode messageOpcode_ = WsOpcode::text;
    std::vector<std::uint8_t> message_;
};

}  // namespace vrel
