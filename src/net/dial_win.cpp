// vrel::net::dial for Windows: Winsock TCP, directly or through the user's proxy, then Schannel
// TLS when asked for.
#include <stop_token>

#include "net/proxy_win.h"
#include "net/schannel_win.h"
#include "net/stream.h"
#include "net/tcp_win.h"
#include "net/tunnel.h"

namespace vrel::net {
namespace {

// One owner of the socket for the layers above it and one for the stop callback, so a layer
// that fails and drops its transport cannot leave the callback with a dangling stream.
class SharedStream final : public Stream {
public:
    explicit SharedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override { return s_->read(buf); }
    Error write(std::span<const std::uint8_t> data) override { return s_->write(data); }
    void abort() override { s_->abort(); }
    void limitWaits(Watchdog* limit) override { s_->limitWaits(limit); }
    std::string localAddress() const override { return s_->localAddress(); }

private:
    std::shared_ptr<Stream> s_;
};

}  // namespace

Result<StreamPtr> dialVia(const std::optional<proxy::Endpoint>& via, const std::string& host,
                          std::uint16_t port, Security security, std::stop_token st) {
    auto tcp = via ? dialTcp(via->host, via->port, st) : dialTcp(host, port, st);
    if (tcp.err) return {nullptr, via ? Error("proxy " + via->text() + ": " + tcp.err.text()) : tcp.err};

    std::shared_ptr<Stream> socket = std::move(tcp.value);
    // A stop request during the tunnel's or the TLS handshake aborts the socket under it.
    std::stop_callback onStop(st, [socket] { socket->abort(); });
    StreamPtr stream = std::make_unique<SharedStream>(socket);
    if (via) {
        auto tunnel = openTunnel(std::move(stream), *via, host, port);
        if (tunnel.err) {
            if (st.stop_requested()) return {nullptr, Error("proxy " + via->text() + ": cancelled")};
            return {nullptr, tunnel.err};
        }
        stream = std::move(tunnel.value);
    }
    if (security == Security::plain) return {std::move(stream), {}};

    auto tls = tlsClient(std::move(stream), host);
    if (tls.err) {
        if (st.stop_requested()) return {nullptr, Error("TLS handshake with " + host + ": cancelled")};
        return {nullptr, tls.err};
    }
    return tls;
}

Result<StreamPtr> dial(const std::string& host, std::uint16_t port, Security security,
                       std::stop_token st) {
    auto via = userProxyFor(security == Security::tls ? proxy::Scheme::https : proxy::Scheme::http,
                            host, port, st);
    if (st.stop_requested()) {
        return {nullptr, Error("connect to " + host + ":" + std::to_string(port) + ": cancelled")};
    }
    return dialVia(via, host, port, security, st);
}

}  // namespace vrel::net
