// TLS through Schannel as an engine fed from buffers, with the server certificate checked explicitly
// for the host name after the handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "wire/tls_engine.h"

namespace vrel::net {

// A TLS client for `host` (the server name and the name the certificate must carry). Fetching
// missing issuers of the server's certificate ends by the deadline its start was given. When
// Schannel cannot be bound, an engine whose start gives the reason.
std::unique_ptr<TlsEngine> schannelEngine(const std::string& host);

}  // namespace vrel::net
