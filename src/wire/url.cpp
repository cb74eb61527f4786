#include "wire/url.h"

#include <algorithm>

#include "base/ascii.h"
#include "wire/host_port.h"

namespace vrel {
namespace {

Result<WsUrl> bad(std::string_view url, std::string_view why) {
    return {{}, Error("bad WebSocket URL \"" + withoutUserInfo(url) + "\": " + std::string(why))};
}

}  // namespace

std::string withoutUserInfo(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

std::string WsUrl::hostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!defaultPort) h += ":" + std::to_string(port);
    return h;
}

Result<WsUrl> parseWsUrl(std::string_view url) {
    WsUrl out;
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return bad(url, "no scheme");
    std::string scheme = lowerAscii(url.substr(0, colon));
    if (scheme == "ws") {
        out.secure = false;
    } else if (scheme == "wss") {
        out.secure = true;
    } else {
        return bad(url, "scheme \"" + std::string(url.substr(0, colon)) + "\" is not ws or wss");
    }
    std::string_view rest = url.substr(colon + 3);
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view resource = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return bad(url, "user information is not supported");

    const HostPort parts = splitHostPort(authority);
    if (parts.fault == HostPort::Fault::unclosedBracket) return bad(url, "unclosed IPv6 literal");
    if (parts.fault == HostPort::Fault::junkAfterBracket) return bad(url, "junk after IPv6 literal");
    const std::string_view host = parts.host;
    const bool hasColon = host.find(':') != std::string_view::npos;
    if (parts.bracketed && !hasColon) return bad(url, "bracketed host is not IPv6");
    if (!parts.bracketed && hasColon) return bad(url, "IPv6 literal needs brackets");
    if (host.empty()) return bad(url, "no host");
    for (char c : host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '[' || c == ']') {
            return bad(url, "bad character in host");
        }
    }
    out.host = std::string(host);

    std::uint16_t defaultPort = out.secure ? 443 : 80;
    out.port = defaultPort;
    if (!parts.port.empty()) {
        const std::optional<std::uint16_t> port = parsePort(parts.port);
        if (!port) return bad(url, "bad port");
        out.port = *port;
    }
    out.defaultPort = out.port == defaultPort;

    for (char c : resource) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return bad(url, "bad character in path");
    }
    out.resource = resource.empty() ? "/" : std::string(resource);
    if (out.resource.front() == '?') out.resource.insert(0, "/");
    return {std::move(out), {}};
}

}  // namespace vrel
