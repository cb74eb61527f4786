#include "net/tunnel.h"

#include <algorithm>
#include <vector>

namespace vrel::net {
namespace {

// The tunnel's stream: bytes that came with the proxy's answer head are read first.
class TunnelStream final : public Stream {
public:
    TunnelStream(StreamPtr inner, std::string early) : inner_(std::move(inner)), early_(std::move(early)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (early_.empty()) return inner_->read(buf);
        std::size_t n = std::min(buf.size(), early_.size());
        std::copy_n(early_.begin(), n, buf.begin());
        early_.erase(0, n);
        return {n, {}};
    }
    Error write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
    void abort() override { inner_->abort(); }
    void limitWaits(Watchdog* limit) override { inner_->limitWaits(limit); }
    std::string localAddress() const override { return inner_->localAddress(); }

private:
    StreamPtr inner_;
    std::string early_;
};

}  // namespace

Result<StreamPtr> openTunnel(StreamPtr toProxy, const proxy::Endpoint& via, const std::string& host,
                             std::uint16_t port) {
    const std::string where = "proxy " + via.text() + ": ";
    const std::string request = proxy::connectRequest(host, port);
    if (Error e = toProxy->write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()),
                                           request.size()))) {
        return {nullptr, Error(where + e.text())};
    }
    std::string received;
    std::vector<std::uint8_t> buf(1024);
    while (true) {
        auto r = toProxy->read(buf);
        if (r.err) return {nullptr, Error(where + r.err.text())};
        if (r.value == 0) return {nullptr, Error(where + "connection closed before an answer to CONNECT")};
        received.append(reinterpret_cast<const char*>(buf.data()), r.value);
        proxy::ConnectAnswer a = proxy::parseConnectAnswer(received);
        if (a.state == proxy::ConnectAnswer::State::incomplete) continue;
        if (a.state == proxy::ConnectAnswer::State::malformed) {
            return {nullptr, Error(where + "bad answer to CONNECT: " + a.why)};
        }
        if (a.status < 200 || a.status > 299) {
            return {nullptr, Error(where + "CONNECT " + proxy::Endpoint{host, port}.text() +
                                   " refused: " + a.statusLine)};
        }
        received.erase(0, a.headLength);
        return {std::make_unique<TunnelStream>(std::move(toProxy), std::move(received)), {}};
    }
}

}  // namespace vrel::net
