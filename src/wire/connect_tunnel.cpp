#include "wire/connect_tunnel.h"

#include <utility>

#include "wire/status_line.h"

namespace vrel::proxy {

std::string Endpoint::text() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::string connectRequest(std::string_view host, std::uint16_t port) {
    std::string target = Endpoint{std::string(host), port}.text();
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

ConnectAnswer parseConnectAnswer(std::string_view received) {
    ConnectAnswer a;
    auto malformed = [&](std::string why) {
        a.state = ConnectAnswer::State::malformed;
        a.why = std::move(why);
        return a;
    };
    std::size_t crlf = received.find("\r\n\r\n");
    std::size_t lf = received.find("\n\n");
    std::size_t end = std::string_view::npos;
    if (crlf != std::string_view::npos) end = crlf + 4;
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
    if (end == std::string_view::npos) {
        if (received.size() > maxAnswerHead) return malformed("answer head too long");
        return a;
    }
    if (end > maxAnswerHead) return malformed("answer head too long");

    const std::optional<StatusLine> line = parseStatusLine(received);
    if (!line) return malformed("not an HTTP answer");
    a.state = ConnectAnswer::State::complete;
    a.status = line->status;
    a.headLength = end;
    constexpr std::size_t maxShown = 160;
    for (char c : line->text.substr(0, maxShown)) a.statusLine += (c >= 0x20 && c < 0x7f) ? c : '?';
    return a;
}

ConnectTunnel::ConnectTunnel(Endpoint via, const std::string& host, std::uint16_t port)
    : via_(std::move(via)), target_(Endpoint{host, port}.text()), request_(connectRequest(host, port)) {}

ConnectTunnel::State ConnectTunnel::fail(const std::string& why) {
    state_ = State::failed;
    err_ = Error("proxy " + via_.text() + ": " + why);
    received_.clear();
    return state_;
}

ConnectTunnel::State ConnectTunnel::receive(std::span<const std::uint8_t> in) {
    if (state_ == State::failed) return state_;
    received_.append(reinterpret_cast<const char*>(in.data()), in.size());
    if (state_ == State::open) return state_;
    ConnectAnswer a = parseConnectAnswer(received_);
    if (a.state == ConnectAnswer::State::incomplete) return state_;
    if (a.state == ConnectAnswer::State::malformed) return fail("bad answer to CONNECT: " + a.why);
    if (a.status < 200 || a.status > 299) return fail("CONNECT " + target_ + " refused: " + a.statusLine);
    received_.erase(0, a.headLength);
    state_ = State::open;
    return state_;
}

ConnectTunnel::State ConnectTunnel::peerEnded() {
    if (state_ == State::waiting) return fail("connection closed before an answer to CONNECT");
    return state_;
}

std::vector<std::uint8_t> ConnectTunnel::takeEarly() {
    if (state_ != State::open) return {};
    std::vector<std::uint8_t> early(received_.begin(), received_.end());
    received_.clear();
    return early;
}

}  // namespace vrel::proxy
