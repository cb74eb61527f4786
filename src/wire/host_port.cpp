#include "wire/host_port.h"

namespace vrel {

HostPort splitHostPort(std::string_view text) {
    HostPort out;
    if (!text.empty() && text.front() == '[') {
        out.bracketed = true;
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            out.fault = HostPort::Fault::unclosedBracket;
            return out;
        }
        out.host = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                out.fault = HostPort::Fault::junkAfterBracket;
                return out;
            }
            out.port = after.substr(1);
        }
    } else if (const std::size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        out.host = text.substr(0, colon);
        out.port = text.substr(colon + 1);
    } else {
        out.host = text;
    }
    return out;
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

}  // namespace vrel
