#include "wire/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace vrel {
namespace {

TEST(HostPort, Splits) {
    using F = HostPort::Fault;
    struct Case {
        std::string text;
        std::string host, port;
        bool bracketed;
        F fault;
    } cases[] = {
        {"example.com", "example.com", "", false, F::none},
        {"example.com:8080", "example.com", "8080", false, F::none},
        {"example.com:", "example.com", "", false, F::none},
        {":80", "", "80", false, F::none},
        {"10.0.0.1:x", "10.0.0.1", "x", false, F::none},  // the port is read apart
        {"::1", "::1", "", false, F::none},               // more than one colon: all host
        {"a:b:80", "a:b:80", "", false, F::none},
        {"[::1]", "::1", "", true, F::none},
        {"[::1]:9000", "::1", "9000", true, F::none},
        {"[::1]:", "::1", "", true, F::none},
        {"[]", "", "", true, F::none},
        {"[example.com]:1", "example.com", "1", true, F::none},
        {"[::1", "", "", true, F::unclosedBracket},
        {"[::1]9000", "::1", "", true, F::junkAfterBracket},
        {"", "", "", false, F::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const HostPort hp = splitHostPort(c.text);
        EXPECT_EQ(hp.fault, c.fault);
        if (hp.fault != F::none) continue;
        EXPECT_EQ(hp.host, c.host);
        EXPECT_EQ(hp.port, c.port);
        EXPECT_EQ(hp.bracketed, c.bracketed);
    }
}

TEST(HostPort, PortsFromOneTo65535) {
    struct Case {
        std::string digits;
        int port;  // -1: refused
    } cases[] = {
        {"1", 1},      {"80", 80},     {"65535", 65535}, {"08080", 8080}, {"0", -1},   {"00000", -1}, {"65536", -1},
        {"99999", -1}, {"000001", -1}, {"", -1},         {"8a", -1},      {"+80", -1}, {" 80", -1},   {"-1", -1},
    };
    for (const Case& c : cases) {
        const std::optional<std::uint16_t> p = parsePort(c.digits);
        EXPECT_EQ(p ? int(*p) : -1, c.port) << '"' << c.digits << '"';
    }
}

}  // namespace
}  // namespace vrel
