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
#include <optional>
#include <utility>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "net/detached.h"
#include "net/dial.h"
#include "net/fd_posix.h"
#include "net/race.h"

namespace vrel::net {
namespace {

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// An IPv4 or IPv6 socket address's host part as inet_ntop writes it; empty for other families.
std::string addressText(const sockaddr* sa) {
    const void* raw = nullptr;
    if (sa->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (sa->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (!raw || !::inet_ntop(sa->sa_family, raw, text, sizeof text)) return {};
    return text;
}

class TcpStream final : public Stream {
public:
    explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        while (true) {
            if (Error e = ready(POLLIN)) return {0, e};
            ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (aborted_) return {0, Error("connection aborted")};
            if (n >= 0) return {std::size_t(n), {}};
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return {0, sysError("read", errno)};
        }
    }

    Error write(std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            if (Error e = ready(POLLOUT)) return e;
            ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (aborted_) return Error("connection aborted");
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return sysError("write", errno);
            }
            done += std::size_t(n);
        }
        return {};
    }

    // shutdown wakes a poll blocked in another thread; the descriptor stays open until the
    // stream is destroyed, so it cannot be reused under that thread.
    void abort() override {
        aborted_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

    void limitWaits(Watchdog* limit) override { limit_.store(limit); }

    std::string localAddress() const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
        return addressText(reinterpret_cast<const sockaddr*>(&sa));
    }

private:
    // Waits until the socket can move bytes in `events`' direction (or is shut down), for no
    // longer than the wait limit allows.
    Error ready(short events) {
        for (;;) {
            Watchdog* limit = limit_.load();
            int ms = -1;
            if (limit) {
                const auto left = limit->at() - Watchdog::Clock::now();
                ms = left <= Watchdog::Clock::duration::zero()
                         ? 0
                         : int(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
            }
            pollfd p{fd_.get(), events, 0};
            int rc = ::poll(&p, 1, ms);
            if (aborted_) return Error("connection aborted");
            if (rc > 0) return {};
            if (rc < 0 && errno != EINTR) return sysError("poll", errno);
            if (rc == 0 && limit && limit->expired()) return Error("timed out: nothing heard from the peer in time");
        }
    }

    Fd fd_;
    std::atomic<bool> aborted_{false};
    std::atomic<Watchdog*> limit_{nullptr};
};

// A non-blocking connect to one address; `done` when it connected at once.
Result<Fd> startConnect(const Address& a, bool& done) {
    done = false;
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (a.v6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(a.port);
        len = sizeof *in6;
        if (::inet_pton(AF_INET6, a.ip.c_str(), &in6->sin6_addr) != 1) return {Fd{}, Error("bad address " + a.ip)};
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&sa);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(a.port);
        len = sizeof *in4;
        if (::inet_pton(AF_INET, a.ip.c_str(), &in4->sin_addr) != 1) return {Fd{}, Error("bad address " + a.ip)};
    }
    Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {Fd{}, sysError("socket", errno)};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
        done = true;
    } else if (errno != EINPROGRESS) {
        return {Fd{}, sysError("connect", errno)};
    }
    return {std::move(fd), {}};
}

// The winner becomes a blocking socket again.
StreamPtr claim(Fd fd) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpStream>(std::move(fd));
}

}  // namespace

Result<std::vector<Address>> systemResolve(const std::string& host, std::uint16_t port, std::stop_token st) {
    auto found = runDetached(
        [host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            std::vector<std::string> out;
            for (addrinfo* ai = list; rc == 0 && ai; ai = ai->ai_next) {
                if (std::string ip = addressText(ai->ai_addr); !ip.empty()) out.push_back(std::move(ip));
            }
            if (list) ::freeaddrinfo(list);
            return std::make_pair(rc, std::move(out));
        },
        st);
    if (!found) return {{}, Error("dial cancelled")};
    if (found->first != 0) return {{}, Error("lookup " + host + ": " + ::gai_strerror(found->first))};
    std::vector<Address> out;
    for (auto& ip : found->second) out.push_back({std::move(ip), port});
    return {std::move(out), {}};
}

Result<StreamPtr> dialRace(const std::string& host, std::uint16_t port, const Resolver& resolve,
                           std::stop_token st) {
    if (st.stop_requested()) return {nullptr, Error("dial cancelled")};
    auto list = resolve(host, port, st);
    if (list.err) return {nullptr, list.err};
    std::vector<Address> order = interleaveFamilies(list.value);

    Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) return {nullptr, sysError("eventfd", errno)};
    std::stop_callback onStop(st, [fd = cancel.get()] {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });

    std::vector<std::optional<Fd>> attempts;  // closed ones are empty
    attempts.reserve(order.size());
    RaceSchedule schedule(order.size());
    Error last = Error("lookup " + host + ": no addresses");
    const std::string where = "dial " + host + ":" + std::to_string(port) + ": ";
    while (!st.stop_requested()) {
        auto now = RaceSchedule::Clock::now();
        while (auto i = schedule.due(now)) {
            bool done = false;
            Result<Fd> c = startConnect(order[*i], done);
            attempts.emplace_back(std::move(c.value));
            if (c.err) {
                attempts.back().reset();
                last = c.err;
                schedule.failed(*i);
            } else if (done) {
                return {claim(std::move(*attempts[*i])), {}};
            }
        }
        if (schedule.lost()) return {nullptr, Error(where + last.text())};

        std::vector<pollfd> fds{{cancel.get(), POLLIN, 0}};
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (attempts[i]) {
                fds.push_back({attempts[i]->get(), POLLOUT, 0});
                which.push_back(i);
            }
        }
        int timeout = -1;
        if (auto at = schedule.nextAt()) {
            auto later = RaceSchedule::Clock::now();
            using std::chrono::milliseconds;
            timeout = *at <= later ? 0 : int(std::chrono::ceil<milliseconds>(*at - later).count());
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return {nullptr, sysError("poll", errno)};
        }
        if (fds[0].revents) break;
        for (std::size_t k = 1; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            std::size_t i = which[k - 1];
            int soerr = 0;
            socklen_t len = sizeof soerr;
            ::getsockopt(attempts[i]->get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (soerr == 0) return {claim(std::move(*attempts[i])), {}};
            last = sysError("connect", soerr);
            attempts[i].reset();  // closing the socket ends the attempt
            schedule.failed(i);
        }
    }
    return {nullptr, Error("dial cancelled")};
}

Result<StreamPtr> dial(const std::string& host, std::uint16_t port, Security security, std::stop_token st) {
    if (security == Security::tls) return {nullptr, Error("TLS is not available in this build")};
    return dialRace(host, port, systemResolve, st);
}

}  // namespace vrel::net
