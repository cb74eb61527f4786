// TLS through Schannel: an engine fed from buffers, and a blocking stream driven by it, with the
// server certificate checked explicitly for the host name after the handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/dial.h"
#include "wire/tls_engine.h"

namespace vrel::net {

// A TLS client for `host` (the server name and the name the certificate must carry). Fetching
// missing issuers of the server's certificate ends by the deadline its start was given. When
// Schannel cannot be bound, an engine whose start gives the reason.
std::unique_ptr<TlsEngine> schannelEngine(const std::string& host);

// Runs the TLS handshake over `transport` with `host` as the server name and validates the
// server's certificate chain for it. abort() on the result aborts the transport; to abort the
// handshake itself, abort the transport from another thread.
Result<StreamPtr> tlsClient(StreamPtr transport, const std::string& host);

}  // namespace vrel::net
