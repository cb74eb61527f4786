#include "wire/ws_handshake.h"

#include <cctype>

#include "base/ascii.h"
#include "wire/base64.h"
#include "wire/sha1.h"
#include "wire/status_line.h"

namespace vrel {
namespace {

constexpr std::string_view wsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool tokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!tokenChar(c)) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value holds `token`, letter case ignored.
bool hasToken(std::string_view value, std::string_view token) {
    while (true) {
        std::size_t comma = value.find(',');
        if (equalsIgnoringCase(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string wsAcceptFor(std::string_view key) {
    std::string joined(key);
    joined += wsGuid;
    Sha1Digest d = sha1(joined);
    return base64Encode(d);
}

Result<std::string> buildWsRequest(const WsUrl& url, std::string_view key, const WsHeaders& extra) {
    std::string req = "GET " + url.resource + " HTTP/1.1\r\n";
    req += "Host: " + url.hostHeader() + "\r\n";
    req += "Upgrade: websocket\r\n";
    req += "Connection: Upgrade\r\n";
    req += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    req += "Sec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : extra) {
        if (!isToken(name)) return {{}, Error("invalid handshake header name \"" + name + "\"")};
        // The value is not quoted in the error: it may be a secret such as a bearer token.
        for (char c : value) {
            if (c == '\r' || c == '\n' || c == '\0') return {{}, Error("invalid value for handshake header " + name)};
        }
        req += name;
        req += ": ";
        req += value;
        req += "\r\n";
    }
    req += "\r\n";
    return {std::move(req), {}};
}

WsAnswerParser::WsAnswerParser(const std::string& key, std::size_t maxHeader)
    : expectedAccept_(wsAcceptFor(key)), maxHeader_(maxHeader) {}

std::size_t WsAnswerParser::feed(std::span<const std::uint8_t> in) {
    std::size_t used = 0;
    while (!done_ && used < in.size()) {
        head_ += char(in[used++]);
        std::size_t n = head_.size();
        if (n >= 2 && head_[n - 1] == '\n' &&
            (head_[n - 2] == '\n' || (n >= 3 && head_[n - 2] == '\r' && head_[n - 3] == '\n'))) {
            finish();
        } else if (n > maxHeader_) {
            // Refused for its size like any malformed answer: its status line, whatever it says,
            // is not reported, so an over-long 401 is no word on the token.
            done_ = true;
            err_ = Error("handshake answer header over " + std::to_string(maxHeader_) + " bytes");
        }
    }
    return used;
}

void WsAnswerParser::finish() {
    done_ = true;
    std::string_view rest = head_;
    const std::optional<StatusLine> statusLine = parseStatusLine(rest);
    status_ = statusLine && statusLine->status >= 100 ? statusLine->status : 0;
    if (status_ == 0) {
        err_ = Error("malformed HTTP status line in handshake answer");
        return;
    }
    if (status_ != 101) {
        err_ = Error("handshake answered with HTTP status " + std::to_string(status_) + ", not 101");
        return;
    }

    std::string connection, upgrade, accept;
    int accepts = 0;
    bool protocol = false, extensions = false;
    rest.remove_prefix(rest.find('\n') + 1);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
        if (!isToken(name)) {
            err_ = Error("malformed header line in handshake answer");
            return;
        }
        std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Connection")) {
            connection += std::string(value) + ",";
        } else if (equalsIgnoringCase(name, "Upgrade")) {
            upgrade += std::string(value) + ",";
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Accept")) {
            accept = value;
            ++accepts;
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) {
            protocol = true;
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Extensions")) {
            extensions = true;
        }
    }
    if (!hasToken(connection, "upgrade")) {
        err_ = Error("handshake answer lacks \"Connection: Upgrade\"");
    } else if (!hasToken(upgrade, "websocket")) {
        err_ = Error("handshake answer lacks \"Upgrade: websocket\"");
    } else if (accepts != 1 || accept != expectedAccept_) {
        err_ = Error("handshake answer has a wrong Sec-WebSocket-Accept");
    } else if (protocol) {
        err_ = Error("server chose a subprotocol that was not offered");
    } else if (extensions) {
        err_ = Error("server chose an extension that was not offered");
    }
}

}  // namespace vrel
