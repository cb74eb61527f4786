// The proxy this user's settings give for a connection, found the way WinHTTP finds it.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/proxy.h"

namespace vrel::net {

// The WinHTTP entry points that proxy discovery uses; tests hand in scripted ones.
struct ProxyCalls {
    decltype(&::WinHttpGetIEProxyConfigForCurrentUser) getIEProxyConfig = nullptr;
    decltype(&::WinHttpOpen) open = nullptr;
    decltype(&::WinHttpCloseHandle) closeHandle = nullptr;
    decltype(&::WinHttpGetProxyForUrl) getProxyForUrl = nullptr;
};

// winhttp.dll's own, bound from System32 on first use; an entry it lacks stays empty.
const ProxyCalls& systemProxyCalls();

// The proxy for host:port through `calls`, on the calling thread (discovery may take a while).
std::optional<proxy::Endpoint> userProxyFor(const ProxyCalls& calls, proxy::Scheme scheme, const std::string& host,
                                            std::uint16_t port);

// The user's proxy settings (WinHttpGetIEProxyConfigForCurrentUser), read afresh each time;
// automatic detection and the configuration script where the user has them on
// (WinHttpGetProxyForUrl), whose answer is kept until the network changes (proxy::keptDiscovery);
// then the manual proxy and its bypass list. Nothing when the connection goes direct, also when
// the settings cannot be read. A stop request or `until` ends a wait for discovery at once
// (discovery itself cannot be interrupted; its answer is kept when it comes).
std::optional<proxy::Endpoint> userProxyFor(
    proxy::Scheme scheme, const std::string& host, std::uint16_t port, std::stop_token st,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

}  // namespace vrel::net
