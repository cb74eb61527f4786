// TLS client over any byte stream through Schannel, with the server certificate checked explicitly
// for the host name after the handshake.
#pragma once

#include <string>

#include "net/dial.h"

namespace vrel::net {

// Runs the TLS handshake over `transport` with `host` as the server name and validates the
// server's certificate chain for it. abort() on the result aborts the transport; to abort the
// handshake itself, abort the transport from another thread.
Result<StreamPtr> tlsClient(StreamPtr transport, const std::string& host);

}  // namespace vrel::net
