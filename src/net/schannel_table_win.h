// The TLS engine over a security-interface table of the caller's choice. Production binds the
// table from secur32 (schannelEngine); tests hand in a scripted table to play Schannel's documented
// answers that Wine never gives.
#pragma once

#include <windows.h>

// The chain parameters' URL retrieval time-out is declared only with this.
#ifndef CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#endif
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "wire/tls_engine.h"

namespace vrel::net {

// Checks the server certificate of an established context for `host`, done by `deadline`.
using CertificateCheck = std::function<Error(PSecurityFunctionTableW, CtxtHandle*, const std::string& host,
                                             std::chrono::steady_clock::time_point deadline)>;

std::unique_ptr<TlsEngine> schannelEngineOver(const std::string& host, PSecurityFunctionTableW table,
                                              CertificateCheck check);

// The certificate calls of the check, bound from crypt32 in production.
struct ChainCalls {
    decltype(&::CertGetCertificateChain) getChain = nullptr;
    decltype(&::CertVerifyCertificateChainPolicy) verifyPolicy = nullptr;
    decltype(&::CertFreeCertificateChain) freeChain = nullptr;
    decltype(&::CertFreeCertificateContext) freeCertificate = nullptr;
};

// The check after the handshake: the chain for server authentication, the SSL policy with the host
// name, and the chain's own error status zero. Fetching missing issuers from the network may take
// no longer than what is left until `deadline`.
Error checkServerCertificate(PSecurityFunctionTableW fn, CtxtHandle* ctx, const std::string& host,
                             std::chrono::steady_clock::time_point deadline, const ChainCalls& calls);

}  // namespace vrel::net
