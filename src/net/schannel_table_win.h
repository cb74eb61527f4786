// The TLS client over a security-interface table of the caller's choice. Production binds the
// table from secur32 (tlsClient); tests hand in a scripted table to play Schannel's documented
// answers that Wine never gives.
#pragma once

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <functional>
#include <string>

#include "net/dial.h"

namespace vrel::net {

// Checks the server certificate of an established context for `host`.
using CertificateCheck = std::function<Error(PSecurityFunctionTableW, CtxtHandle*, const std::string& host)>;

Result<StreamPtr> tlsClientOver(StreamPtr transport, const std::string& host,
                                PSecurityFunctionTableW table, CertificateCheck check);

}  // namespace vrel::net
