// The platform's LinkNet: POSIX sockets and poll natively (no TLS, no proxy discovery), Winsock,
// WSAEventSelect and Schannel on Windows.
#pragma once

#include "core/link_net.h"

namespace vrel::net {

// A LinkNet with a wake of its own; one per link thread.
LinkNet linkNet();

}  // namespace vrel::net
