// The Windows LinkNet: the wake is an event, the socket Winsock's with WSAEventSelect, TLS
// Schannel's engine, and the proxy the user's settings.
#include "net/link_net.h"

#include "net/proxy_win.h"
#include "net/schannel_win.h"
#include "net/socket_win.h"

namespace vrel::net {

namespace {

// One helper for every link's name lookups, so a lookup left behind by one dial holds back the
// next dial's rather than adding a thread.
LookupThread& lookups() {
    static LookupThread shared(getAddrInfo);
    return shared;
}

}  // namespace

LinkNet linkNet() {
    auto wake = std::make_shared<WinLinkWake>();
    LinkNet n;
    n.wake = wake;
    n.proxyFor = [](proxy::Scheme scheme, const std::string& host, std::uint16_t port,
                    LinkNet::Clock::time_point deadline, std::stop_token st) -> Result<std::optional<proxy::Endpoint>> {
        return {userProxyFor(scheme, host, port, std::move(st), deadline), {}};
    };
    n.connect = [wake](const std::string& host, std::uint16_t port, LinkNet::Clock::time_point deadline,
                       std::stop_token st, DialStep& step) {
        return connectLink(lookups(), wake, host, port, deadline, std::move(st), step);
    };
    n.tls = [](const std::string& host) { return schannelEngine(host); };
    return n;
}

}  // namespace vrel::net
