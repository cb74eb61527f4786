#include "net/tcp_win.h"

#include "base/calls_win.h"
#include "net/syserror_win.h"

namespace vrel::net {

std::string addressText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = sa->sa_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    if (!win::pinet_ntop(sa->sa_family, raw, buf, sizeof buf)) return {};
    return buf;
}

bool toSockaddr(const Address& a, sockaddr_storage& out, int& len) {
    out = {};
    if (a.v6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = win::phtons(a.port);
        len = sizeof *in6;
        return win::pinet_pton(AF_INET6, a.ip.c_str(), &in6->sin6_addr) == 1;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
    in4->sin_family = AF_INET;
    in4->sin_port = win::phtons(a.port);
    len = sizeof *in4;
    return win::pinet_pton(AF_INET, a.ip.c_str(), &in4->sin_addr) == 1;
}

Error winsockStartup() {
    static const int rc = [] {
        WSADATA data;
        return win::pWSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (rc != 0) return Error("winsock start-up: " + systemErrorText(static_cast<unsigned long>(rc)));
    return {};
}

}  // namespace vrel::net
