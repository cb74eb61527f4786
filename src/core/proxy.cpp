#include "core/proxy.h"

#include <vector>

#include "base/ascii.h"
#include "wire/host_port.h"

namespace vrel::proxy {
namespace {

// The entries of a WinHTTP list: separated by semicolons or blanks, empty ones dropped.
std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t end = list.find_first_of("; \t\r\n", i);
        if (end == std::string_view::npos) end = list.size();
        if (end > i) out.push_back(list.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

std::string_view dropSchemePrefix(std::string_view s) {
    if (std::size_t p = s.find("://"); p != std::string_view::npos) return s.substr(p + 3);
    return s;
}

// host[:port], [v6]:port or a bare v6 literal; a trailing slash is allowed.
std::optional<Endpoint> parseServer(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    const HostPort parts = splitHostPort(s);  // a bare IPv6 literal is taken as a host with no port
    if (parts.fault != HostPort::Fault::none || parts.host.empty()) return std::nullopt;
    Endpoint e{std::string(parts.host), 80};
    if (parts.port.empty()) return e;
    const std::optional<std::uint16_t> port = parsePort(parts.port);
    if (!port) return std::nullopt;
    e.port = *port;
    return e;
}

// "*" matches any run of characters; both sides are already in lower case.
bool globMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

std::optional<Endpoint> pickProxy(std::string_view list, Scheme scheme) {
    const std::string_view wanted = scheme == Scheme::https ? "https" : "http";
    std::optional<Endpoint> general;
    for (std::string_view entry : entries(list)) {
        std::size_t eq = entry.find('=');
        bool forScheme = false;
        if (eq != std::string_view::npos) {
            if (lowerAscii(entry.substr(0, eq)) != wanted) continue;
            forScheme = true;
            entry = entry.substr(eq + 1);
        }
        if (std::size_t p = entry.find("://"); p != std::string_view::npos) {
            std::string prefix = lowerAscii(entry.substr(0, p));
            if (prefix != "http" && prefix != "https") continue;  // a SOCKS proxy cannot tunnel HTTP
            entry = entry.substr(p + 3);
        }
        auto server = parseServer(entry);
        if (!server) continue;
        if (forScheme) return server;
        if (!general) general = server;
    }
    return general;
}

bool bypassed(std::string_view list, std::string_view host) {
    std::string name = lowerAscii(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    for (std::string_view entry : entries(list)) {
        std::string pattern = lowerAscii(dropSchemePrefix(entry));
        if (pattern.empty()) continue;
        if (pattern == "<local>") {
            if (name.find_first_of(".:") == std::string::npos) return true;
            continue;
        }
        if (pattern.front() == '<') continue;  // other markers (<-loopback>) name no host
        if (pattern.size() > 2 && pattern.front() == '[' && pattern.back() == ']') {
            pattern = pattern.substr(1, pattern.size() - 2);
        }
        if (globMatch(pattern, name)) return true;
    }
    return false;
}

std::optional<Endpoint> chooseProxy(const UserSettings& settings, const AskAuto& askAuto, Scheme scheme,
                                    std::string_view host) {
    if ((settings.autoDetect || !settings.autoConfigUrl.empty()) && askAuto) {
        AutoAnswer a = askAuto();
        if (a.kind == AutoAnswer::Kind::direct) return std::nullopt;
        if (a.kind == AutoAnswer::Kind::named) {
            if (bypassed(a.bypass, host)) return std::nullopt;
            if (auto p = pickProxy(a.proxy, scheme)) return p;
            return std::nullopt;
        }
        // Discovery failed: the manual settings apply, as they do for the system's HTTP client.
    }
    if (settings.proxy.empty() || bypassed(settings.bypass, host)) return std::nullopt;
    return pickProxy(settings.proxy, scheme);
}

}  // namespace vrel::proxy
