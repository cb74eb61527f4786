#include "wire/ws_frame.h"

#include <algorithm>

#include "base/utf8.h"

namespace vrel {
namespace {

constexpr std::size_t maxControlPayload = 125;

bool isControl(std::uint8_t opcode) { return opcode & 0x8; }

bool knownOpcode(std::uint8_t op) { return op == 0x0 || op == 0x1 || op == 0x2 || op == 0x8 || op == 0x9 || op == 0xA; }

}  // namespace

std::vector<std::uint8_t> encodeWsFrame(WsOpcode opcode, std::span<const std::uint8_t> payload,
                                        std::optional<WsMask> mask) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 14);
    out.push_back(std::uint8_t(0x80 | std::uint8_t(opcode)));
    std::uint8_t maskBit = mask ? 0x80 : 0x00;
    std::uint64_t n = payload.size();
    if (n <= 125) {
        out.push_back(std::uint8_t(maskBit | n));
    } else if (n <= 0xFFFF) {
        out.push_back(maskBit | 126);
        out.push_back(std::uint8_t(n >> 8));
        out.push_back(std::uint8_t(n));
    } else {
        out.push_back(maskBit | 127);
        for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(n >> (8 * i)));
    }
    if (mask) {
        out.insert(out.end(), mask->begin(), mask->end());
        for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ (*mask)[i % 4]);
    } else {
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

std::vector<std::uint8_t> wsClosePayload(std::uint16_t code, std::string_view reason) {
    // Cut at a character boundary so the reason stays valid UTF-8.
    std::size_t n = std::min(reason.size(), maxControlPayload - 2);
    while (n > 0 && n < reason.size() && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    std::vector<std::uint8_t> out(2 + n);
    out[0] = std::uint8_t(code >> 8);
    out[1] = std::uint8_t(code);
    std::copy_n(reason.begin(), n, out.begin() + 2);
    return out;
}

bool wsValidCloseCode(std::uint16_t code) {
    // 1004-1006 and 1015 are reserved for local use and never sent; 1016-2999 are unassigned.
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

void WsDecoder::fail(WsEvent& out, std::uint16_t code, std::string reason) {
    failed_ = true;
    out = WsEvent{};
    out.kind = WsEvent::Kind::fail;
    out.hasCode = true;
    out.code = code;
    out.reason = std::move(reason);
    message_.clear();
    control_.clear();
}

// Checks a complete header; false after a fail event.
bool WsDecoder::headerComplete(WsEvent& out) {
    std::uint8_t b0 = head_[0], b1 = head_[1];
    fin_ = b0 & 0x80;
    opcode_ = b0 & 0x0F;
    if (b0 & 0x70) {
        fail(out, wsCloseProtocolError, "reserved bits set without a negotiated extension");
        return false;
    }
    if (!knownOpcode(opcode_)) {
        fail(out, wsCloseProtocolError, "unknown opcode " + std::to_string(opcode_));
        return false;
    }
    if (b1 & 0x80) {
        fail(out, wsCloseProtocolError, "masked frame from the server");
        return false;
    }
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) {
        len = std::uint64_t(head_[2]) << 8 | head_[3];
    } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | head_[2 + i];
        if (len >> 63) {
            fail(out, wsCloseProtocolError, "frame length has its top bit set");
            return false;
        }
    }
    if (isControl(opcode_)) {
        if (!fin_) {
            fail(out, wsCloseProtocolError, "fragmented control frame");
            return false;
        }
        if (len > maxControlPayload) {
            fail(out, wsCloseProtocolError, "control frame payload over 125 bytes");
            return false;
        }
        control_.clear();
    } else if (opcode_ == 0x0) {
        if (!inMessage_) {
            fail(out, wsCloseProtocolError, "continuation frame without a message to continue");
            return false;
        }
    } else {
        if (inMessage_) {
            fail(out, wsCloseProtocolError, "new data frame inside a fragmented message");
            return false;
        }
        inMessage_ = true;
        messageOpcode_ = WsOpcode(opcode_);
        message_.clear();
    }
    if (!isControl(opcode_)) {
        // The limit counts the whole message; checked before any of its payload is buffered.
        if (len > limit_ - message_.size()) {
            std::size_t shown = limit_ == noLimit ? limit_ : limit_ + 1;
            fail(out, wsCloseTooBig, "read limited at " + std::to_string(shown) + " bytes");
            return false;
        }
        // A declared length is not trusted for memory until the bytes arrive.
        message_.reserve(message_.size() + std::size_t(std::min<std::uint64_t>(len, 65536)));
    }
    remaining_ = len;
    inPayload_ = true;
    return true;
}

void WsDecoder::finishFrame(WsEvent& out) {
    inPayload_ = false;
    headLen_ = 0;
    out = WsEvent{};
    switch (opcode_) {
        case 0x8: {
            if (control_.size() == 1) return fail(out, wsCloseProtocolError, "close payload of one byte");
            out.kind = WsEvent::Kind::close;
            if (control_.size() >= 2) {
                out.hasCode = true;
                out.code = std::uint16_t(control_[0] << 8 | control_[1]);
                out.reason.assign(control_.begin() + 2, control_.end());
                if (!wsValidCloseCode(out.code)) {
                    return fail(out, wsCloseProtocolError, "invalid close status " + std::to_string(out.code));
                }
                if (!validUtf8(out.reason)) return fail(out, wsCloseProtocolError, "close reason is not UTF-8");
            }
            // Nothing may follow a close frame.
            failed_ = true;
            return;
        }
        case 0x9:
            out.kind = WsEvent::Kind::ping;
            out.payload = std::move(control_);
            control_.clear();
            return;
        case 0xA:
            out.kind = WsEvent::Kind::pong;
            out.payload = std::move(control_);
            control_.clear();
            return;
        default:
            if (!fin_) return;
            out.kind = WsEvent::Kind::message;
            out.opcode = messageOpcode_;
            out.payload = std::move(message_);
            message_.clear();
            inMessage_ = false;
            return;
    }
}

std::size_t WsDecoder::feed(std::span<const std::uint8_t> in, WsEvent& out) {
    out = WsEvent{};
    std::size_t used = 0;
    while (!failed_ && used < in.size()) {
        if (!inPayload_) {
            head_[headLen_++] = in[used++];
            if (headLen_ < 2) continue;
            std::size_t need = 2;
            std::uint8_t len7 = head_[1] & 0x7F;
            if (len7 == 126) need += 2;
            if (len7 == 127) need += 8;
            // The server never masks, so a mask key is not read: a mask bit fails the frame.
            if (headLen_ < need) continue;
            if (!headerComplete(out)) return used;
            if (remaining_ > 0) continue;
        } else {
            std::size_t n = std::size_t(std::min<std::uint64_t>(remaining_, in.size() - used));
            auto& dst = isControl(opcode_) ? control_ : message_;
            dst.insert(dst.end(), in.begin() + std::ptrdiff_t(used), in.begin() + std::ptrdiff_t(used + n));
            used += n;
            remaining_ -= n;
            if (remaining_ > 0) continue;
        }
        finishFrame(out);
        if (out.kind != WsEvent::Kind::none) return used;
    }
    return used;
}

}  // namespace vrel
