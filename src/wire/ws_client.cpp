#include "wire/ws_client.h"

#include <array>
#include <optional>
#include <utility>

#include "wire/base64.h"

namespace vrel {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A frame at the front of `in` that is there whole and is data, a ping or a pong as far as its
// header tells: its opcode, where its payload begins and its whole size.
struct WholeFrame {
    WsOpcode opcode;
    std::size_t payloadAt;
    std::size_t size;
};

std::optional<WholeFrame> wholeFrameAt(std::span<const std::uint8_t> in) {
    if (in.size() < 2) return std::nullopt;
    const std::uint8_t b0 = in[0];
    const std::uint8_t b1 = in[1];
    const std::uint8_t op = b0 & 0x0F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) return std::nullopt;
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) {
        head = 4;
        if (in.size() < head) return std::nullopt;
        len = std::uint64_t(in[2]) << 8 | in[3];
    } else if (len == 127) {
        head = 10;
        if (in.size() < head) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < 8; ++i) len = len << 8 | in[2 + i];
    }
    if (len > in.size() - head) return std::nullopt;
    const bool data = op <= 0x2;
    const bool pingOrPong = (op == 0x9 || op == 0xA) && (b0 & 0x80) != 0 && len <= 125;
    if (!data && !pingOrPong) return std::nullopt;
    return WholeFrame{static_cast<WsOpcode>(op), head, head + std::size_t(len)};
}

}  // namespace

WsClient::WsClient(RandomSource random) : random_(std::move(random)) {}

Error WsClient::open(const WsUrl& url, const WsHeaders& headers) {
    std::array<std::uint8_t, 16> nonce;
    random_(nonce);
    std::string key = base64Encode(nonce);
    Result<std::string> request = buildWsRequest(url, key, headers);
    if (request.err) return request.err;
    request_ = std::move(request.value);
    answer_.emplace(std::move(key));
    phase_ = Phase::handshake;
    return {};
}

void WsClient::receive(std::span<const std::uint8_t> in) {
    if (ended_) return;
    // What next() has read goes, so a reader that holds back keeps only what waits.
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(inPos_));
    inPos_ = 0;
    in_.insert(in_.end(), in.begin(), in.end());
}

void WsClient::peerEnded() { peerEnded_ = true; }

WsClientEvent WsClient::end(Error err, int httpStatus) {
    ended_ = true;
    endErr_ = std::move(err);
    endStatus_ = httpStatus;
    in_.clear();
    inPos_ = 0;
    texts_.clear();
    WsClientEvent ev;
    ev.kind = WsClientEvent::Kind::ended;
    ev.err = endErr_;
    ev.httpStatus = endStatus_;
    return ev;
}

WsClientEvent WsClient::next() {
    if (ended_) {
        WsClientEvent ev;
        ev.kind = WsClientEvent::Kind::ended;
        ev.err = endErr_;
        ev.httpStatus = endStatus_;
        return ev;
    }
    std::span<const std::uint8_t> pending(in_.data() + inPos_, in_.size() - inPos_);
    if (phase_ == Phase::handshake) {
        inPos_ += answer_->feed(pending);
        if (answer_->done()) {
            if (answer_->err()) return end(answer_->err(), answer_->status());
            phase_ = Phase::open;
            answer_.reset();
            WsClientEvent ev;
            ev.kind = WsClientEvent::Kind::opened;
            return ev;
        }
        if (peerEnded_) return end(Error("connection ended during the WebSocket handshake"));
        return {};
    }
    if (phase_ != Phase::open) return {};

    for (;;) {
        WsEvent ev;
        pending = std::span<const std::uint8_t>(in_.data() + inPos_, in_.size() - inPos_);
        inPos_ += decoder_.feed(pending, ev);
        switch (ev.kind) {
            case WsEvent::Kind::none:
                if (peerEnded_) {
                    if (ourCloseCode_)
                        return end(Error("WebSocket closed with status " + std::to_string(ourCloseCode_)));
                    return end(Error("WebSocket connection ended without a close frame"));
                }
                return {};
            case WsEvent::Kind::message: {
                if (closeQueued_) continue;  // nothing more is taken once we are closing
                WsClientEvent out;
                out.kind = WsClientEvent::Kind::message;
                out.opcode = ev.opcode;
                out.data = std::move(ev.payload);
                return out;
            }
            case WsEvent::Kind::ping: {
                if (closeQueued_) continue;
                pong_ = ev.payload;
                WsClientEvent out;
                out.kind = WsClientEvent::Kind::ping;
                out.data = std::move(ev.payload);
                return out;
            }
            case WsEvent::Kind::pong: continue;
            case WsEvent::Kind::close: {
                if (ourCloseCode_) return end(Error("WebSocket closed with status " + std::to_string(ourCloseCode_)));
                std::vector<std::uint8_t> echo;
                std::string text = "WebSocket closed by the server without a status";
                if (ev.hasCode) {
                    echo = wsClosePayload(ev.code, ev.reason);
                    text = "WebSocket closed by the server: status " + std::to_string(ev.code);
                    if (!ev.reason.empty()) text += " (" + ev.reason + ")";
                }
                queueClose(std::move(echo));
                return end(Error(text));
            }
            case WsEvent::Kind::fail: {
                if (ourCloseCode_) return end(Error("WebSocket closed with status " + std::to_string(ourCloseCode_)));
                queueClose(wsClosePayload(ev.code, ev.reason));
                if (ev.code == wsCloseTooBig) return end(Error(ev.reason));
                return end(Error("WebSocket protocol error: " + ev.reason));
            }
        }
    }
}

bool WsClient::takePingsAhead() {
    if (phase_ != Phase::open || ended_ || closeQueued_ || !decoder_.atFrameStart()) return false;
    bool took = false;
    std::size_t at = inPos_;
    while (auto f = wholeFrameAt(std::span<const std::uint8_t>(in_).subspan(at))) {
        const auto begin = in_.begin() + std::ptrdiff_t(at);
        if (f->opcode != WsOpcode::ping) {
            at += f->size;
            continue;
        }
        pong_.emplace(begin + std::ptrdiff_t(f->payloadAt), begin + std::ptrdiff_t(f->size));
        in_.erase(begin, begin + std::ptrdiff_t(f->size));
        took = true;
    }
    return took;
}

Error WsClient::sendText(std::string_view text) {
    if (closeQueued_ || ended_) return Error("WebSocket connection is closing");
    if (phase_ != Phase::open) return Error("WebSocket connection is not open");
    texts_.emplace_back(text);
    return {};
}

void WsClient::close(std::uint16_t code, std::string_view reason) {
    if (closeQueued_ || ended_) return;
    ourCloseCode_ = code;
    queueClose(wsClosePayload(code, reason));
}

void WsClient::queueClose(std::vector<std::uint8_t> payload) {
    if (closeQueued_) return;
    closeQueued_ = true;
    close_ = std::move(payload);
    texts_.clear();
}

std::vector<std::uint8_t> WsClient::frame(WsOpcode op, std::span<const std::uint8_t> payload) {
    WsMask mask;
    random_(mask);
    return encodeWsFrame(op, payload, mask);
}

bool WsClient::nextFrame(std::vector<std::uint8_t>& into) {
    std::vector<std::uint8_t> f;
    if (!request_.empty()) {
        into.insert(into.end(), request_.begin(), request_.end());
        request_.clear();
        return true;
    }
    if (phase_ != Phase::open || closeSent_) return false;
    if (pong_) {
        f = frame(WsOpcode::pong, *pong_);
        pong_.reset();
    } else if (close_) {
        f = frame(WsOpcode::close, *close_);
        close_.reset();
        closeSent_ = true;
    } else if (!texts_.empty() && !ended_) {
        f = frame(WsOpcode::text, bytesOf(texts_.front()));
        texts_.pop_front();
    } else {
        return false;
    }
    into.insert(into.end(), f.begin(), f.end());
    return true;
}

bool WsClient::wantsToSend() const {
    if (!request_.empty()) return true;
    if (phase_ != Phase::open || closeSent_) return false;
    return pong_ || close_ || (!texts_.empty() && !ended_);
}

}  // namespace vrel
