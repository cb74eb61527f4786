// "host[:port]" as URLs and proxy lists write it: a name or IPv4 address, or an IPv6 literal in
// brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vrel {

struct HostPort {
    enum class Fault { none, unclosedBracket, junkAfterBracket };

    std::string_view host;   // without its brackets
    std::string_view port;   // the text after the colon; empty when there is none
    bool bracketed = false;  // the host was written in brackets
    Fault fault = Fault::none;
};

// Text with more than one colon and no brackets is all host, as a bare IPv6 literal would be; the
// caller decides whether it takes one.
HostPort splitHostPort(std::string_view text);

// One to five decimal digits naming a port from 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view digits);

}  // namespace vrel
