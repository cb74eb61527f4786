// Winsock's basics for the link's socket and its dial: the socket's owner, start-up, addresses and
// error texts.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <string>

#include "base/calls_win.h"
#include "base/error.h"
#include "base/handle_win.h"
#include "net/race.h"

namespace vrel::net {

using win::unique_socket;

// Winsock is started once per process; the error says why it could not be.
Error winsockStartup();

// An address as inet_ntop writes it; empty when it cannot.
std::string addressText(const sockaddr* sa);
// The socket address of a literal, or false when it is not one.
bool toSockaddr(const Address& a, sockaddr_storage& out, int& len);

}  // namespace vrel::net
