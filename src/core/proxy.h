// Which proxy a connection goes through, and the HTTP CONNECT exchange that opens a tunnel in it.
// The Windows layer reads the user's settings; everything that decides lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::proxy {

struct Endpoint {
    std::string host;  // a name or address; an IPv6 literal without its brackets
    std::uint16_t port = 0;
    std::string text() const;  // host:port, brackets around an IPv6 literal
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The scheme whose proxy entry applies: ws dials as http, wss as https.
enum class Scheme { http, https };

// The proxy for `scheme` in a WinHTTP proxy list: entries separated by semicolons or blanks, each
// "[scheme=][scheme://]host[:port]". An entry for the scheme wins over one without a scheme;
// entries for other schemes (ftp=, socks=) never apply. A missing port is 80.
std::optional<Endpoint> pickProxy(std::string_view list, Scheme scheme);

// True when `host` is in a bypass list: names separated by semicolons or blanks, "*" matching any
// run of characters, letter case ignored, and "<local>" standing for every name without a dot.
bool bypassed(std::string_view list, std::string_view host);

// The user's proxy settings as the system keeps them.
struct UserSettings {
    bool autoDetect = false;    // "automatically detect settings"
    std::string autoConfigUrl;  // the configuration script's address, if any
    std::string proxy;          // the manual proxy list
    std::string bypass;         // its bypass list
};

// What automatic discovery (detection or the configuration script) said for one address.
struct AutoAnswer {
    enum class Kind { failed, direct, named } kind = Kind::failed;
    std::string proxy;   // for named: a proxy list
    std::string bypass;  // for named: a bypass list, usually empty
};
using AskAuto = std::function<AutoAnswer()>;

// The proxy for a connection to `host`, or nothing for a direct one. Automatic discovery comes
// first when the user has it on (`askAuto` is called only then); when it fails, the manual
// proxy and its bypass list decide, as the system's HTTP client does.
std::optional<Endpoint> chooseProxy(const UserSettings& settings, const AskAuto& askAuto,
                                    Scheme scheme, std::string_view host);

// The request that asks a proxy for a tunnel to host:port.
std::string connectRequest(std::string_view host, std::uint16_t port);

// The proxy's answer head is at most this long.
inline constexpr std::size_t maxAnswerHead = 8192;

struct ConnectAnswer {
    enum class State { incomplete, complete, malformed } state = State::incomplete;
    int status = 0;            // complete: the status code
    std::string statusLine;    // complete: the status line, printable ASCII only, cut short
    std::size_t headLength = 0;  // complete: bytes up to and including the blank line
    std::string why;           // malformed: what was wrong
};

// Reads the head of a proxy's answer to CONNECT from the bytes received so far.
ConnectAnswer parseConnectAnswer(std::string_view received);

}  // namespace vrel::proxy
