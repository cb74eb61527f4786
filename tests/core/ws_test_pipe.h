// In-memory links for WebSocket and session tests: the link under test gets a LinkSocket (and a
// LinkNet around it), the test plays the peer on the other end and reads back exactly what the
// link sent. The peer may stop reading, and the link's sends then wait as a socket's do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "core/link_net.h"
#include "wire/ws_frame.h"
#include "wire/ws_handshake.h"

namespace vrel::wstest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Everything the links of one test share: one lock, one condition, the wake of the link thread,
// and the connection of the moment.
class PipeHub : public std::enable_shared_from_this<PipeHub> {
public:
    struct Conn {
        std::deque<std::uint8_t> toClient, toServer;
        bool serverEnded = false;  // the peer's end of the stream
        Error broken;              // once read up to here, the stream fails with this
        bool clientGone = false;   // the link dropped its socket
        int sends = 0;
        int failSendAt = 0;    // the n-th send (1 = the first) fails
        int stallFrom = 0;     // from the n-th send on, the peer reads no more
        bool stalled = false;  // a send has met the stall
        std::string local;
        std::function<void()> onGone;        // runs where the link drops its socket
        std::function<void()> onFailedSend;  // runs as the failing send of failSendAt returns
    };

    // The peer's side, on the test's thread.
    void put(const Bytes& b) {
        {
            std::lock_guard g(m_);
            conn_->toClient.insert(conn_->toClient.end(), b.begin(), b.end());
        }
        cv_.notify_all();
    }
    void end() {
        {
            std::lock_guard g(m_);
            conn_->serverEnded = true;
        }
        cv_.notify_all();
    }
    void breakStream(Error err) {
        {
            std::lock_guard g(m_);
            conn_->broken = std::move(err);
        }
        cv_.notify_all();
    }
    // At least one byte the link sent, or nothing once it dropped its socket (all read) or `until`
    // passed.
    Bytes take(Clock::time_point until) {
        std::unique_lock g(m_);
        cv_.wait_until(g, until, [&] { return !conn_->toServer.empty() || conn_->clientGone; });
        Bytes out(conn_->toServer.begin(), conn_->toServer.end());
        conn_->toServer.clear();
        return out;
    }
    // What the peer sent that the link has not read yet.
    std::size_t unread() {
        std::lock_guard g(m_);
        return conn_->toClient.size();
    }
    bool clientGone() {
        std::lock_guard g(m_);
        return conn_->clientGone;
    }
    // Waits, bounded, until a send of the link has met the stall.
    bool waitStalled(std::chrono::milliseconds bound) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, bound, [&] { return conn_->stalled; });
    }
    // The peer reads again: held sends go through.
    void resumeReading() {
        {
            std::lock_guard g(m_);
            conn_->stalled = false;
            conn_->stallFrom = 0;
        }
        cv_.notify_all();
    }
    // Starts a new connection for the next socket; set up before the link dials.
    Conn& fresh() {
        std::lock_guard g(m_);
        conn_ = std::make_shared<Conn>();
        return *conn_;
    }
    Conn& conn() { return *conn_; }

    class Wake final : public LinkWake {
    public:
        explicit Wake(std::shared_ptr<PipeHub> hub) : hub_(std::move(hub)) {}
        void set() override {
            {
                std::lock_guard g(hub_->m_);
                hub_->woken_ = true;
            }
            hub_->cv_.notify_all();
        }

    private:
        std::shared_ptr<PipeHub> hub_;
    };

    class Socket final : public LinkSocket {
    public:
        Socket(std::shared_ptr<PipeHub> hub, std::shared_ptr<Conn> c) : hub_(std::move(hub)), c_(std::move(c)) {}
        ~Socket() override {
            std::function<void()> gone;
            {
                std::lock_guard g(hub_->m_);
                c_->clientGone = true;
                gone = std::move(c_->onGone);
            }
            hub_->cv_.notify_all();
            if (gone) gone();
        }
        IoResult recv(std::span<std::uint8_t> buf) override {
            std::lock_guard g(hub_->m_);
            if (!c_->toClient.empty()) {
                std::size_t n = std::min(buf.size(), c_->toClient.size());
                std::copy_n(c_->toClient.begin(), n, buf.begin());
                c_->toClient.erase(c_->toClient.begin(), c_->toClient.begin() + std::ptrdiff_t(n));
                return {IoResult::Kind::done, n, {}};
            }
            if (c_->broken) return {IoResult::Kind::failed, 0, c_->broken};
            if (c_->serverEnded) return {IoResult::Kind::end, 0, {}};
            return {IoResult::Kind::wouldBlock, 0, {}};
        }
        IoResult send(std::span<const std::uint8_t> data) override {
            IoResult r{IoResult::Kind::done, data.size(), {}};
            bool fails = false;
            std::function<void()> onFailed;
            {
                std::lock_guard g(hub_->m_);
                if (!c_->stalled) ++c_->sends;
                if (c_->sends == c_->failSendAt) {
                    fails = true;
                    onFailed = std::move(c_->onFailedSend);
                } else {
                    if (c_->stallFrom && c_->sends >= c_->stallFrom) c_->stalled = true;
                    if (c_->stalled) {
                        r = {IoResult::Kind::wouldBlock, 0, {}};
                    } else {
                        c_->toServer.insert(c_->toServer.end(), data.begin(), data.end());
                    }
                }
            }
            if (fails) {
                // Outside the hub's lock: what it does may wake the link.
                if (onFailed) onFailed();
                return {IoResult::Kind::failed, 0, Error("injected write failure")};
            }
            hub_->cv_.notify_all();
            return r;
        }
        Ready wait(Want want, Clock::time_point deadline) override {
            std::unique_lock g(hub_->m_);
            const bool read = want == Want::read || want == Want::readWrite;
            const bool write = want == Want::write || want == Want::readWrite;
            auto readable = [&] { return read && (!c_->toClient.empty() || c_->serverEnded || c_->broken); };
            auto writable = [&] { return write && !c_->stalled; };
            hub_->cv_.wait_until(g, deadline, [&] { return hub_->woken_ || readable() || writable(); });
            Ready r;
            r.woken = std::exchange(hub_->woken_, false);
            r.readable = readable();
            r.writable = writable();
            r.timedOut = !r.woken && !r.readable && !r.writable;
            return r;
        }
        std::string localAddress() const override {
            std::lock_guard g(hub_->m_);
            return c_->local;
        }

    private:
        std::shared_ptr<PipeHub> hub_;
        std::shared_ptr<Conn> c_;
    };

    std::unique_ptr<LinkSocket> socket() {
        std::lock_guard g(m_);
        return std::make_unique<Socket>(shared_from_this(), conn_);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false;
    std::shared_ptr<Conn> conn_ = std::make_shared<Conn>();
};

// TLS that adds nothing: open as soon as it starts, bytes through as they are. Tests derive a
// handshake of their own from it.
class ClearTls : public TlsEngine {
public:
    Error start(Clock::time_point) override {
        open_ = true;
        return {};
    }
    Error receive(std::span<const std::uint8_t> in) override {
        plain_.insert(plain_.end(), in.begin(), in.end());
        return {};
    }
    Error send(std::span<const std::uint8_t> plain) override {
        out_.insert(out_.end(), plain.begin(), plain.end());
        return {};
    }
    void takeOutgoing(std::vector<std::uint8_t>& into) override {
        into.insert(into.end(), out_.begin(), out_.end());
        out_.clear();
    }
    void takePlain(std::vector<std::uint8_t>& into) override {
        into.insert(into.end(), plain_.begin(), plain_.end());
        plain_.clear();
    }
    bool open() const override { return open_; }
    bool peerClosed() const override { return false; }
    void shutdown() override {}

protected:
    bool open_ = false;
    Bytes out_, plain_;
};

// A LinkNet whose every dial makes a fresh connection of `hub`, set up by `onDial` (what the peer
// has sent already, its address); TLS adds nothing.
inline LinkNet pipeNet(const std::shared_ptr<PipeHub>& hub, std::function<Error(PipeHub::Conn&)> onDial) {
    LinkNet net;
    net.wake = std::make_shared<PipeHub::Wake>(hub);
    net.connect = [hub, onDial](const std::string&, std::uint16_t, Clock::time_point, std::stop_token,
                                DialStep&) -> Result<std::unique_ptr<LinkSocket>> {
        PipeHub::Conn& c = hub->fresh();
        if (Error e = onDial(c)) return {nullptr, e};
        return {hub->socket(), {}};
    };
    net.tls = [](const std::string&) { return std::make_unique<ClearTls>(); };
    return net;
}

// A repeatable source: 0, 1, 2, ... so keys and masks are known in advance.
inline RandomSource countingRandom() {
    auto next = std::make_shared<std::uint8_t>(0);
    return [next](std::span<std::uint8_t> out) {
        for (auto& b : out) b = (*next)++;
    };
}

// The key that countingRandom yields first.
inline constexpr std::string_view countingKey = "AAECAwQFBgcICQoLDA0ODw==";

inline std::string goodAnswer(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           wsAcceptFor(key) + "\r\n\r\n";
}

// A frame as the server would send it, with full control over the first byte and the mask bit.
inline Bytes serverFrame(WsOpcode op, std::string_view payload) {
    return encodeWsFrame(op, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                         std::nullopt);
}

inline Bytes closeFrame(std::uint16_t code, std::string_view reason) {
    Bytes p = wsClosePayload(code, reason);
    return encodeWsFrame(WsOpcode::close, p, std::nullopt);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame the client sent, unmasked.
struct ClientFrame {
    bool fin = false;
    std::uint8_t rsv = 0;
    WsOpcode opcode{};
    bool masked = false;
    WsMask mask{};
    Bytes payload;
    std::uint16_t closeCode() const { return std::uint16_t(payload.size() >= 2 ? payload[0] << 8 | payload[1] : 0); }
    std::string closeReason() const {
        return payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : "";
    }
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// Parses every frame in `b`; nothing when the bytes end inside a frame.
inline std::optional<std::vector<ClientFrame>> parseClientFrames(const Bytes& b) {
    std::vector<ClientFrame> out;
    std::size_t i = 0;
    while (i < b.size()) {
        if (b.size() - i < 2) return std::nullopt;
        ClientFrame f;
        f.fin = b[i] & 0x80;
        f.rsv = (b[i] >> 4) & 7;
        f.opcode = WsOpcode(b[i] & 0x0F);
        f.masked = b[i + 1] & 0x80;
        std::uint64_t len = b[i + 1] & 0x7F;
        i += 2;
        int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (b.size() - i < std::size_t(extra)) return std::nullopt;
        if (extra) {
            len = 0;
            for (int k = 0; k < extra; ++k) len = len << 8 | b[i++];
        }
        if (f.masked) {
            if (b.size() - i < 4) return std::nullopt;
            for (int k = 0; k < 4; ++k) f.mask[k] = b[i++];
        }
        if (b.size() - i < len) return std::nullopt;
        for (std::uint64_t k = 0; k < len; ++k) f.payload.push_back(b[i + k] ^ (f.masked ? f.mask[k % 4] : 0));
        i += len;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace vrel::wstest
