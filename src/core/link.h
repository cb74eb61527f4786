// One link to the service as the link thread drives it: the socket, the CONNECT tunnel while it
// opens, TLS when asked for, and the WebSocket on top, with the dial that builds it. Bytes go down
// one WebSocket frame at a time, so a control frame queued meanwhile overtakes every message that
// has not begun. Nothing here waits but the socket's one wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "core/link_net.h"
#include "wire/connect_tunnel.h"
#include "wire/ws_client.h"

namespace vrel {

class Link {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    Link(std::unique_ptr<LinkSocket> socket, RandomSource random, Now now);

    LinkSocket& socket() { return *socket_; }
    WsClient& ws() { return ws_; }

    // The steps of a dial, in this order, each only when it applies.
    void startTunnel(const proxy::Endpoint& via, const std::string& host, std::uint16_t port);
    bool tunnelOpen() const;
    Error startTls(std::unique_ptr<TlsEngine> tls, Clock::time_point deadline);
    bool tlsOpen() const;
    Error openWs(const WsUrl& url, const WsHeaders& headers);

    // Sends until the socket takes no more; blocked() then tells whether bytes are left over.
    Error flush();
    bool blocked() const { return blocked_; }
    // Bytes wait for the socket: since when none of them has been taken.
    std::optional<Clock::time_point> waitingSince() const;
    // Forgets the bytes that wait for the socket.
    void dropPending();
    // The most one readSome takes from the socket: four pieces of 16 KiB.
    static constexpr std::size_t readBound = std::size_t{64} * 1024;
    // Reads what the socket has, at most `most` bytes a call so that a flood cannot hold the thread.
    Error readSome(std::size_t most = readBound);
    // Whether a wait also waits for bytes to read. Held, they stay in the socket.
    enum class Reads { take, hold };
    // One wait of the socket: for writing too while bytes are held up; for reading unless held or
    // the peer has ended the stream.
    LinkSocket::Ready wait(Clock::time_point deadline, Reads reads = Reads::take);

    // Queues TLS's close_notify, once TLS is open.
    void shutdownTls();

private:
    Error fill();
    Error up(std::span<const std::uint8_t> bytes);
    Error toTls(std::span<const std::uint8_t> bytes);
    Error peerEnded();
    std::vector<std::uint8_t> takeEarly();

    std::unique_ptr<LinkSocket> socket_;
    std::optional<proxy::ConnectTunnel> tunnel_;
    std::unique_ptr<TlsEngine> tls_;
    WsClient ws_;
    Now now_;
    std::vector<std::uint8_t> down_;
    std::size_t downPos_ = 0;
    Clock::time_point lastProgress_{};
    bool blocked_ = false;
    bool ended_ = false;
};

struct LinkDialRequest {
    std::string url;  // ws:// or wss://
    WsHeaders headers;
    RandomSource random = systemRandom;
    Link::Clock::time_point deadline;   // bounds every step
    std::chrono::nanoseconds period{};  // what the deadline stands for, in the words of a time-out
    std::stop_token st;                 // ends the dial early; its stopper also sets the wake
    Link::Now now = Link::Clock::now;
};

struct LinkDialResult {
    std::unique_ptr<Link> link;  // set once the WebSocket handshake succeeded
    Error err;
    int httpStatus = 0;  // a refused upgrade's status
};

// Dials: proxy discovery, the TCP connection, the tunnel, TLS and the WebSocket handshake, each on
// the caller's thread. One ended by the deadline names its step ("no answer from the proxy in
// 75s").
LinkDialResult dialLink(const LinkNet& net, const LinkDialRequest& req);

}  // namespace vrel
