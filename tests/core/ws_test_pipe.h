// An in-memory byte stream for WebSocket tests: the client gets a Stream, the test plays the
// server on the other end and reads back exactly what the client wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "core/websocket.h"
#include "wire/ws_frame.h"
#include "wire/ws_handshake.h"

namespace vrel::wstest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One direction of the pipe.
class Channel {
public:
    void put(std::span<const std::uint8_t> b) {
        {
            std::lock_guard lock(m_);
            data_.insert(data_.end(), b.begin(), b.end());
        }
        cv_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // At least one byte, or nothing once closed and empty or after `timeout`.
    Bytes take(std::size_t max, std::chrono::milliseconds timeout = std::chrono::hours(1)) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, timeout, [&] { return !data_.empty() || closed_; });
        std::size_t n = std::min(max, data_.size());
        Bytes out(data_.begin(), data_.begin() + std::ptrdiff_t(n));
        data_.erase(data_.begin(), data_.begin() + std::ptrdiff_t(n));
        return out;
    }
    bool closed() const {
        std::lock_guard lock(m_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return data_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::uint8_t> data_;
    bool closed_ = false;
};

struct Pipe {
    std::shared_ptr<Channel> toClient = std::make_shared<Channel>();
    std::shared_ptr<Channel> toServer = std::make_shared<Channel>();
};

class PipeStream final : public Stream {
public:
    // With a piece size, each write goes out in pieces with a yield between them, as a socket's
    // partial sends would: frames from two threads interleave unless the writer serialises them.
    explicit PipeStream(Pipe p, std::size_t piece = 0) : p_(std::move(p)), piece_(piece) {}
    ~PipeStream() override { abort(); }

    // From the n-th write on (1 = the first), writes wait as a socket's do once a peer that has
    // stopped reading lets its buffers fill: until the stream is aborted or its wait limit expires.
    void stallWritesFrom(int n) { stallFrom_ = n; }
    // Writes waiting in such a stall now.
    int stalledWrites() {
        std::lock_guard lock(m_);
        return stalled_;
    }
    void setLocalAddress(std::string a) {
        std::lock_guard lock(m_);
        local_ = std::move(a);
    }

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        for (;;) {
            Watchdog* limit = limit_.load();
            const auto until = limit ? limit->at() : Watchdog::Clock::now() + std::chrono::hours(1);
            Bytes b = p_.toClient->take(buf.size(), std::chrono::ceil<std::chrono::milliseconds>(until - Watchdog::Clock::now()));
            if (aborted()) return {0, Error("pipe aborted")};
            if (!b.empty() || p_.toClient->closed() || !limit) {
                std::copy(b.begin(), b.end(), buf.begin());
                return {b.size(), {}};
            }
            if (limit->expired()) return {0, Error("pipe timed out")};
        }
    }
    Error write(std::span<const std::uint8_t> data) override {
        if (aborted()) return Error("pipe aborted");
        if (stallFrom_ && ++writes_ >= stallFrom_) return stall();
        if (piece_ == 0) {
            p_.toServer->put(data);
            return {};
        }
        for (std::size_t i = 0; i < data.size(); i += piece_) {
            p_.toServer->put(data.subspan(i, std::min(piece_, data.size() - i)));
            std::this_thread::yield();
        }
        return {};
    }
    void abort() override {
        {
            std::lock_guard lock(m_);
            aborted_ = true;
        }
        cv_.notify_all();
        // Wakes a blocked read; the server side sees the end of what the client wrote.
        p_.toClient->close();
        p_.toServer->close();
    }
    void limitWaits(Watchdog* limit) override {
        limit_.store(limit);
        cv_.notify_all();
    }
    std::string localAddress() const override {
        std::lock_guard lock(m_);
        return local_;
    }
    bool aborted() {
        std::lock_guard lock(m_);
        return aborted_;
    }

private:
    Error stall() {
        std::unique_lock lock(m_);
        ++stalled_;
        for (;;) {
            if (aborted_) break;
            Watchdog* limit = limit_.load();
            if (!limit) {
                cv_.wait(lock);
                continue;
            }
            if (cv_.wait_until(lock, limit->at()) == std::cv_status::no_timeout) continue;
            // The expiry aborts this stream from its stop callbacks, which take the lock.
            lock.unlock();
            const bool expired = limit->expired();
            lock.lock();
            if (expired) {
                --stalled_;
                return Error("pipe timed out");
            }
        }
        --stalled_;
        return Error("pipe aborted");
    }

    Pipe p_;
    std::size_t piece_;
    std::atomic<int> stallFrom_{0};
    std::atomic<int> writes_{0};
    std::atomic<Watchdog*> limit_{nullptr};
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool aborted_ = false;
    int stalled_ = 0;
    std::string local_;
};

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
    std::string closeReason() const { return payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : ""; }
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

// Reads everything the client wrote until it dropped the connection (or a time-out passed).
inline Bytes drain(Channel& c, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Bytes all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes b = c.take(1 << 20, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (b.empty() && c.closed()) break;
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

}  // namespace vrel::wstest
