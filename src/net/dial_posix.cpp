// POSIX TCP streams for native builds (tests and tools). No TLS here.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "net/stream.h"
#include "net/fd_posix.h"

namespace vrel::net {
namespace {

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

class TcpStream final : public Stream {
public:
    explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        while (true) {
            ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
            if (aborted_) return {0, Error("connection aborted")};
            if (n >= 0) return {std::size_t(n), {}};
            if (errno != EINTR) return {0, sysError("read", errno)};
        }
    }

    Error write(std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (aborted_) return Error("connection aborted");
            if (n < 0) {
                if (errno == EINTR) continue;
                return sysError("write", errno);
            }
            done += std::size_t(n);
        }
        return {};
    }

    // shutdown wakes a recv or send blocked in another thread; the descriptor stays open until the
    // stream is destroyed, so it cannot be reused under that thread.
    void abort() override {
        aborted_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

private:
    Fd fd_;
    std::atomic<bool> aborted_{false};
};

// Connects one address, waiting on the socket and on `cancel` (an eventfd raised by a stop request).
Result<Fd> connectOne(const addrinfo& ai, int cancel) {
    Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!fd) return {Fd{}, sysError("socket", errno)};
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return {Fd{}, sysError("connect", errno)};
        pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {cancel, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return {Fd{}, sysError("poll", errno)};
        }
        if (fds[1].revents) return {Fd{}, Error("dial cancelled")};
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) return {Fd{}, sysError("connect", soerr)};
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {std::move(fd), {}};
}

}  // namespace

Result<StreamPtr> dial(const std::string& host, std::uint16_t port, Security security, std::stop_token st) {
    if (security == Security::tls) return {nullptr, Error("TLS is not available in this build")};
    if (st.stop_requested()) return {nullptr, Error("dial cancelled")};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    // Name lookup cannot be interrupted; a stop request takes effect once it returns.
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        return {nullptr, Error("lookup " + host + ": " + ::gai_strerror(rc))};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);

    Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) return {nullptr, sysError("eventfd", errno)};
    std::stop_callback onStop(st, [fd = cancel.get()] {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });

    Error last = Error("lookup " + host + ": no addresses");
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        Result<Fd> c = connectOne(*ai, cancel.get());
        if (!c.err) return {std::make_unique<TcpStream>(std::move(c.value)), {}};
        last = c.err;
        if (st.stop_requested()) break;
    }
    if (st.stop_requested()) return {nullptr, Error("dial cancelled")};
    return {nullptr, Error("dial " + host + ":" + service + ": " + last.text())};
}

}  // namespace vrel::net
