// The HTTP CONNECT exchange that opens a tunnel through a proxy, without I/O: the request to send
// and the proxy's answer read as it arrives. Bytes after the answer head are the tunnel's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrel::proxy {

struct Endpoint {
    std::string host;  // a name or address; an IPv6 literal without its brackets
    std::uint16_t port = 0;
    std::string text() const;  // host:port, brackets around an IPv6 literal
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The request that asks a proxy for a tunnel to host:port.
std::string connectRequest(std::string_view host, std::uint16_t port);

// The proxy's answer head is at most this long.
inline constexpr std::size_t maxAnswerHead = 8192;

struct ConnectAnswer {
    enum class State { incomplete, complete, malformed } state = State::incomplete;
    int status = 0;              // complete: the status code
    std::string statusLine;      // complete: the status line, printable ASCII only, cut short
    std::size_t headLength = 0;  // complete: bytes up to and including the blank line
    std::string why;             // malformed: what was wrong
};

// Reads the head of a proxy's answer to CONNECT from the bytes received so far.
ConnectAnswer parseConnectAnswer(std::string_view received);

// One CONNECT exchange with the proxy `via` for a tunnel to host:port.
class ConnectTunnel {
public:
    ConnectTunnel(Endpoint via, const std::string& host, std::uint16_t port);

    // What to write to the proxy before anything else.
    const std::string& request() const { return request_; }

    enum class State { waiting, open, failed };
    // Bytes from the proxy, in any pieces. Once open, further bytes are the tunnel's.
    State receive(std::span<const std::uint8_t> in);
    // The proxy ended the connection.
    State peerEnded();
    State state() const { return state_; }
    // Failed: why, naming the proxy.
    const Error& error() const { return err_; }
    // Open: the bytes that came after the answer head, handed over once.
    std::vector<std::uint8_t> takeEarly();

private:
    State fail(const std::string& why);

    Endpoint via_;
    std::string target_;
    std::string request_;
    std::string received_;
    State state_ = State::waiting;
    Error err_;
};

}  // namespace vrel::proxy
