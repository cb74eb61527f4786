// An HTTP CONNECT tunnel through a proxy, over any byte stream: what TLS and WebSocket then use.
#pragma once

#include <cstdint>
#include <string>

#include "core/proxy.h"
#include "net/dial.h"

namespace vrel::net {

// Asks the proxy at the other end of `toProxy` for a tunnel to host:port and returns the stream
// inside it. Any answer but 2xx is an error that names the proxy and its status line. abort() on
// `toProxy` from another thread ends the exchange at once.
Result<StreamPtr> openTunnel(StreamPtr toProxy, const proxy::Endpoint& via, const std::string& host,
                             std::uint16_t port);

}  // namespace vrel::net
