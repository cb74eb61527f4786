// The link thread's socket and wait on POSIX (tests and tools): non-blocking sockets, an eventfd
// as the wake, poll as the one wait.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/detached_thread.h"
#include "net/fd_posix.h"
#include "net/link_net.h"

namespace vrel::net {
namespace {

using Clock = LinkSocket::Clock;

// The category's text is strerror's, read without strerror's shared buffer: dials run on many threads.
Error sysError(const std::string& what, int err) { return Error(what + ": " + std::generic_category().message(err)); }

std::string addressText(const sockaddr* sa) {
    const void* raw = nullptr;
    if (sa->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (sa->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (!raw || !::inet_ntop(sa->sa_family, raw, text, sizeof text)) return {};
    return text;
}

// Milliseconds for poll until `deadline`, rounded up so that a wait never ends early.
int msUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return int(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
}

class EventWake final : public LinkWake {
public:
    EventWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    void set() override {
        std::uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }
    int fd() const { return fd_.get(); }
    void clear() {
        std::uint64_t n = 0;
        (void)!::read(fd_.get(), &n, sizeof n);
    }

private:
    Fd fd_;
};

struct Polled {
    bool woken = false;
    bool timedOut = false;
};

// One poll over `fds` and the wake (appended last), until `deadline`.
Polled pollWith(std::vector<pollfd>& fds, EventWake& wake, Clock::time_point deadline) {
    fds.push_back({wake.fd(), POLLIN, 0});
    Polled out;
    for (;;) {
        for (pollfd& p : fds) p.revents = 0;
        int rc = ::poll(fds.data(), fds.size(), msUntil(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 && Clock::now() < deadline) continue;  // rounding: the deadline has not quite come
        if (rc == 0) out.timedOut = true;
        break;
    }
    if (fds.back().revents) {
        wake.clear();
        out.woken = true;
    }
    fds.pop_back();
    return out;
}

class PosixSocket final : public LinkSocket {
public:
    PosixSocket(Fd fd, std::shared_ptr<EventWake> wake) : fd_(std::move(fd)), wake_(std::move(wake)) {
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    IoResult recv(std::span<std::uint8_t> buf) override {
        for (;;) {
            ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) return {IoResult::Kind::done, std::size_t(n), {}};
            if (n == 0) return {IoResult::Kind::end, 0, {}};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::wouldBlock, 0, {}};
            return {IoResult::Kind::failed, 0, sysError("read", errno)};
        }
    }

    IoResult send(std::span<const std::uint8_t> data) override {
        for (;;) {
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return {n ? IoResult::Kind::done : IoResult::Kind::wouldBlock, std::size_t(n), {}};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::wouldBlock, 0, {}};
            return {IoResult::Kind::failed, 0, sysError("write", errno)};
        }
    }

    Ready wait(Want want, Clock::time_point deadline) override {
        const bool read = want == Want::read || want == Want::readWrite;
        const bool write = want == Want::write || want == Want::readWrite;
        // A negative fd is left out of the poll: a hang-up reported whatever was asked would
        // otherwise end every wait at once.
        const int fd = read || write ? fd_.get() : -1;
        std::vector<pollfd> fds{{fd, short((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0}};
        Polled p = pollWith(fds, *wake_, deadline);
        Ready r;
        r.woken = p.woken;
        const short ev = fds[0].revents;
        r.readable = read && (ev & (POLLIN | POLLHUP | POLLERR)) != 0;
        r.writable = write && (ev & (POLLOUT | POLLHUP | POLLERR)) != 0;
        r.timedOut = p.timedOut && !r.readable && !r.writable && !r.woken;
        return r;
    }

    std::string localAddress() const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
        return addressText(reinterpret_cast<const sockaddr*>(&sa));
    }

private:
    Fd fd_;
    std::shared_ptr<EventWake> wake_;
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

// The one name lookup of a link that may run behind its dial: a dial cut short leaves it running,
// and the next dial takes its answer (same name) or waits for it to end before starting its own,
// so no more than one is ever left behind.
class Lookups {
public:
    Lookups(LookupFn lookup, std::shared_ptr<EventWake> wake) : lookup_(std::move(lookup)), wake_(std::move(wake)) {}

    Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                         const std::stop_token& st) {
        for (;;) {
            {
                std::lock_guard g(s_->mu);
                if (!s_->running && s_->host == host && s_->port == port && s_->answer) {
                    auto answer = std::move(*s_->answer);
                    s_->answer.reset();
                    s_->host.clear();
                    return answer;
                }
                if (!s_->running) start(host, port);
            }
            if (st.stop_requested()) return {{}, Error("dial cancelled")};
            if (Clock::now() >= deadline) return {{}, Error("name lookup timed out")};
            std::vector<pollfd> none;
            (void)pollWith(none, *wake_, deadline);
        }
    }

private:
    struct State {
        std::mutex mu;
        bool running = false;
        std::string host;
        std::uint16_t port = 0;
        std::optional<Result<std::vector<Address>>> answer;
    };

    void start(const std::string& host, std::uint16_t port) {
        s_->running = true;
        s_->host = host;
        s_->port = port;
        s_->answer.reset();
        startDetached([s = s_, wake = wake_, lookup = lookup_, host, port] {
            auto answer = lookup(host, port);
            {
                std::lock_guard g(s->mu);
                s->running = false;
                s->answer.emplace(std::move(answer));
            }
            wake->set();
        });
    }

    LookupFn lookup_;
    std::shared_ptr<EventWake> wake_;
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

Result<std::unique_ptr<LinkSocket>> race(const std::vector<Address>& found, std::uint16_t port,
                                         const std::shared_ptr<EventWake>& wake, Clock::time_point deadline,
                                         const std::stop_token& st, const std::string& where) {
    using Out = Result<std::unique_ptr<LinkSocket>>;
    std::vector<Address> order = interleaveFamilies(found);
    std::vector<std::optional<Fd>> attempts;
    attempts.reserve(order.size());
    RaceSchedule schedule(order.size());
    Error last = Error("no addresses");
    auto won = [&](Fd fd) -> Out { return {std::make_unique<PosixSocket>(std::move(fd), wake), {}}; };
    (void)port;
    for (;;) {
        if (st.stop_requested()) return {nullptr, Error("dial cancelled")};
        if (Clock::now() >= deadline) return {nullptr, Error(where + "timed out")};
        while (auto i = schedule.due(RaceSchedule::Clock::now())) {
            bool done = false;
            Result<Fd> c = startConnect(order[*i], done);
            attempts.emplace_back(std::move(c.value));
            if (c.err) {
                attempts.back().reset();
                last = c.err;
                schedule.failed(*i);
            } else if (done) {
                return won(std::move(*attempts[*i]));
            }
        }
        if (schedule.lost()) return {nullptr, Error(where + last.text())};

        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (attempts[i]) {
                fds.push_back({attempts[i]->get(), POLLOUT, 0});
                which.push_back(i);
            }
        }
        Clock::time_point until = deadline;
        if (auto at = schedule.nextAt()) until = std::min(until, std::max(*at, Clock::now()));
        (void)pollWith(fds, *wake, until);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            std::size_t i = which[k];
            int soerr = 0;
            socklen_t len = sizeof soerr;
            ::getsockopt(attempts[i]->get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (soerr == 0) return won(std::move(*attempts[i]));
            last = sysError("connect", soerr);
            attempts[i].reset();  // closing the socket ends the attempt
            schedule.failed(i);
        }
    }
}

}  // namespace

static Result<std::vector<Address>> systemLookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return {{}, Error("lookup " + host + ": " + ::gai_strerror(rc))};
    std::vector<Address> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (std::string ip = addressText(ai->ai_addr); !ip.empty()) out.push_back({std::move(ip), port});
    }
    ::freeaddrinfo(list);
    return {std::move(out), {}};
}

LinkNet linkNetWith(LookupFn lookup) {
    auto wake = std::make_shared<EventWake>();
    auto lookups = std::make_shared<Lookups>(std::move(lookup), wake);
    LinkNet net;
    net.wake = wake;
    net.connect = [wake, lookups](const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                  const std::stop_token& st, DialStep& step) -> Result<std::unique_ptr<LinkSocket>> {
        const std::string where = "dial " + proxy::Endpoint{host, port}.text() + ": ";
        step = DialStep::resolve;
        auto found = lookups->resolve(host, port, deadline, st);
        if (found.err) return {nullptr, found.err};
        step = DialStep::connect;
        return race(found.value, port, wake, deadline, st, where);
    };
    return net;
}

LinkNet linkNet() { return linkNetWith(systemLookup); }

}  // namespace vrel::net
