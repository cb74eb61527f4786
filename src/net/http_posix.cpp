#include "net/http_posix.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "net/fd_posix.h"
#include "wire/host_port.h"
#include "wire/status_line.h"

namespace vrel::net {

namespace {

int msLeft(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on `fd` until the deadline. False on time-out.
bool waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = msLeft(deadline);
        if (ms == 0) return false;
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

struct Url {
    std::string host, port, path;
};

std::optional<Url> parseUrl(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    Url u;
    u.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const HostPort parts = splitHostPort(authority);
    if (parts.fault != HostPort::Fault::none || parts.host.empty()) return std::nullopt;
    u.host = parts.host;
    u.port = "80";
    if (!parts.port.empty()) {
        const std::optional<std::uint16_t> port = parsePort(parts.port);
        if (!port) return std::nullopt;
        u.port = std::to_string(*port);
    }
    return u;
}

int connectTo(const Url& u, Deadline deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && waitFor(s, POLLOUT, deadline))) {
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) {
                fd = s;
                break;
            }
        }
        ::close(s);
    }
    ::freeaddrinfo(res);
    return fd;
}

bool sendAll(int fd, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Appends what arrives to `buf`; 0 at the end of the stream or on failure or time-out.
std::size_t recvSome(int fd, std::string& buf, Deadline deadline) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !waitFor(fd, POLLIN, deadline)) return 0;
    }
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

HttpReply postJSONPosix(const std::string& url, std::string_view body, Deadline deadline, BodyLimits limits) {
    HttpReply reply;
    auto u = parseUrl(url);
    if (!u) {
        reply.err = Error("unusable address");
        return reply;
    }
    Fd fd(connectTo(*u, deadline));
    if (fd.get() < 0) {
        reply.err = Error("cannot connect");
        return reply;
    }
    std::string req = "POST " + u->path + " HTTP/1.1\r\nHost: " + u->host + ":" + u->port +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    req.append(body);
    if (!sendAll(fd.get(), req, deadline)) {
        reply.err = Error("cannot send");
        return reply;
    }

    std::string buf;
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > std::size_t{64} * 1024 || recvSome(fd.get(), buf, deadline) == 0) {
            reply.err = Error("no answer");
            return reply;
        }
    }
    std::string_view head(buf.data(), headEnd);
    const std::optional<StatusLine> statusLine = parseStatusLine(head);
    if (!statusLine) {
        reply.err = Error("malformed answer");
        return reply;
    }
    reply.status = statusLine->status;

    std::optional<std::size_t> contentLength;
    bool chunked = false;
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
        pos = next;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trimOws(line.substr(0, colon)), value = trimOws(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
        } else if (equalsIgnoringCase(name, "Transfer-Encoding") && equalsIgnoringCase(value, "chunked")) {
            chunked = true;
        }
    }

    const std::size_t maxBody = limits.forStatus(reply.status);
    std::string raw = buf.substr(headEnd + 4);
    if (!chunked) {
        std::size_t want = std::min(maxBody, contentLength.value_or(maxBody));
        while (raw.size() < want && recvSome(fd.get(), raw, deadline) != 0) {
        }
        if (raw.size() > want) raw.resize(want);
        reply.body = std::move(raw);
        return reply;
    }
    // Chunked: decode what arrives; a cut-off body keeps what was decoded so far.
    std::size_t pos = 0;
    for (;;) {
        std::size_t eol;
        while ((eol = raw.find("\r\n", pos)) == std::string::npos) {
            if (recvSome(fd.get(), raw, deadline) == 0) return reply;
        }
        std::size_t size = std::strtoull(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
        if (size == 0) return reply;
        pos = eol + 2;
        // Enough of a chunk to reach the limit ends the reading as well as the whole chunk does.
        while (raw.size() < pos + size && reply.body.size() + (raw.size() - pos) < maxBody) {
            if (recvSome(fd.get(), raw, deadline) == 0) {
                reply.body.append(raw, pos, std::string::npos);
                if (reply.body.size() > maxBody) reply.body.resize(maxBody);
                return reply;
            }
        }
        reply.body.append(raw, pos, size);
        if (reply.body.size() >= maxBody) {
            reply.body.resize(maxBody);
            return reply;
        }
        pos += size + 2;
    }
}

}  // namespace vrel::net
