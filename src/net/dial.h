// The network layer's dial: the production source of the byte streams the core's WebSocket runs on.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "core/stream.h"

namespace vrel::net {

// Connects to host:port (a name or an address). With Security::tls the stream is TLS with the
// host name as the server name, and the server certificate must be valid for it.
// A stop request on `st` aborts the dial at once.
Result<StreamPtr> dial(const std::string& host, std::uint16_t port, Security security,
                       std::stop_token st);

}  // namespace vrel::net
