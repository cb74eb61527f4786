// The platform's LinkNet: POSIX sockets and poll natively (no TLS, no proxy discovery), Winsock,
// WSAEventSelect and Schannel on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/link_net.h"
#include "net/race.h"

namespace vrel::net {

// A blocking name lookup: the addresses for host:port in the system's order of preference. The
// link runs it on a helper thread.
using LookupFn = std::function<Result<std::vector<Address>>(const std::string& host, std::uint16_t port)>;

// A LinkNet with a wake of its own; one per link thread.
LinkNet linkNet();

// POSIX: the same with another name lookup (tests).
LinkNet linkNetWith(LookupFn lookup);

}  // namespace vrel::net
