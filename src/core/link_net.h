// What the platform gives a link to the service: the wake of its thread's waits, proxy discovery,
// the TCP dial and TLS. The session does the rest (the tunnel, TLS and WebSocket handshakes, the
// messages) on its own thread, through the one wait of the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "core/proxy.h"
#include "wire/link_io.h"
#include "wire/tls_engine.h"

namespace vrel {

// Where a dial is; a dial ended by its deadline names the step it was in.
enum class DialStep { proxyDiscovery, resolve, connect, tunnel, tls, handshake };

struct LinkNet {
    using Clock = std::chrono::steady_clock;

    // The wake that ends every wait of the link's thread, the dial's included: the session sets it
    // from `out`, `repair`, the nudge and its own stop. Shared with the platform's waits.
    std::shared_ptr<LinkWake> wake;

    // The proxy for a connection to host:port, or none for a direct one. The platform may keep
    // its answer until the network changes. Gives up with an error at `deadline`, or once `st` is
    // stopped (its stopper also sets the wake). Unset: always direct.
    using ProxyFor = std::function<Result<std::optional<proxy::Endpoint>>(
        proxy::Scheme scheme, const std::string& host, std::uint16_t port, Clock::time_point deadline,
        std::stop_token st)>;
    ProxyFor proxyFor;

    // A TCP connection to host:port: the name looked up (a helper thread may do it, and at most one
    // is left behind by a dial cut short), the addresses raced. Sets `step` to resolve, then
    // connect. Every wait ends by `deadline`, and early once `st` is stopped (its stopper also sets
    // the wake); either ends the dial with an error. The socket's waits end on `wake`.
    using Connect = std::function<Result<std::unique_ptr<LinkSocket>>(
        const std::string& host, std::uint16_t port, Clock::time_point deadline, std::stop_token st, DialStep& step)>;
    Connect connect;

    // A TLS client for `host`; it accepts only a server certificate valid for that name. Unset:
    // wss cannot be dialled.
    using NewTls = std::function<std::unique_ptr<TlsEngine>(const std::string& host)>;
    NewTls tls;
};

}  // namespace vrel
