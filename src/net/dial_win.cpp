// vrel::net::dial for Windows: Winsock TCP, then Schannel TLS when asked for.
#include <stop_token>

#include "net/schannel_win.h"
#include "net/stream.h"
#include "net/tcp_win.h"

namespace vrel::net {

Result<StreamPtr> dial(const std::string& host, std::uint16_t port, Security security,
                       std::stop_token st) {
    auto tcp = dialTcp(host, port, st);
    if (tcp.err) return {nullptr, tcp.err};
    if (security == Security::plain) return {std::move(tcp.value), {}};

    TcpStream* raw = tcp.value.get();
    // A stop request during the handshake aborts the socket under it.
    std::stop_callback onStop(st, [raw] { raw->abort(); });
    auto tls = tlsClient(std::move(tcp.value), host);
    if (tls.err) {
        if (st.stop_requested()) return {nullptr, Error("TLS handshake with " + host + ": cancelled")};
        return {nullptr, tls.err};
    }
    return tls;
}

}  // namespace vrel::net
