#include "core/link.h"

#include <algorithm>
#include <array>
#include <utility>

#include "wire/url.h"

namespace vrel {
namespace {

std::string wholeSeconds(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// What a dial ended by its deadline was doing, for the log.
std::string stepTimedOut(DialStep step, const std::string& target, std::chrono::nanoseconds period) {
    const std::string in = " in " + wholeSeconds(period);
    switch (step) {
        case DialStep::proxyDiscovery: return "no answer from proxy discovery" + in;
        case DialStep::resolve: return "no answer from the name lookup of " + target + in;
        case DialStep::connect: return "no answer from " + target + in;
        case DialStep::tunnel: return "no answer from the proxy" + in;
        case DialStep::tls: return "no TLS handshake with " + target + in;
        case DialStep::handshake: return "no WebSocket handshake with " + target + in;
    }
    return "no answer" + in;
}

}  // namespace

Link::Link(std::unique_ptr<LinkSocket> socket, RandomSource random, Now now)
    : socket_(std::move(socket)), ws_(std::move(random)), now_(std::move(now)) {}

void Link::startTunnel(const proxy::Endpoint& via, const std::string& host, std::uint16_t port) {
    tunnel_.emplace(via, host, port);
    const std::string& request = tunnel_->request();
    down_.insert(down_.end(), request.begin(), request.end());
    lastProgress_ = now_();
}

bool Link::tunnelOpen() const { return !tunnel_ || tunnel_->state() == proxy::ConnectTunnel::State::open; }

Error Link::startTls(std::unique_ptr<TlsEngine> tls, Clock::time_point deadline) {
    tls_ = std::move(tls);
    std::vector<std::uint8_t> early = takeEarly();
    if (Error e = tls_->start(deadline)) return e;
    if (!early.empty()) return toTls(early);
    return {};
}

bool Link::tlsOpen() const { return !tls_ || tls_->open(); }

Error Link::openWs(const WsUrl& url, const WsHeaders& headers) {
    if (Error e = ws_.open(url, headers)) return e;
    if (!tls_) {
        std::vector<std::uint8_t> early = takeEarly();
        if (!early.empty()) ws_.receive(early);
    }
    return {};
}

void Link::shutdownTls() {
    if (tls_ && tls_->open()) tls_->shutdown();
}

std::vector<std::uint8_t> Link::takeEarly() { return tunnel_ ? tunnel_->takeEarly() : std::vector<std::uint8_t>{}; }

// Moves what waits above into the bytes for the socket, once those are all gone.
Error Link::fill() {
    if (!down_.empty()) return {};
    if (tls_) {
        tls_->takeOutgoing(down_);
        if (down_.empty() && tls_->open()) {
            std::vector<std::uint8_t> frame;
            if (ws_.nextFrame(frame)) {
                if (Error e = tls_->send(frame)) return e;
                tls_->takeOutgoing(down_);
            }
        }
    } else if (tunnelOpen()) {
        ws_.nextFrame(down_);
    }
    if (!down_.empty()) lastProgress_ = now_();
    return {};
}

Error Link::flush() {
    blocked_ = false;
    for (;;) {
        if (Error e = fill()) return e;
        if (down_.empty()) return {};
        IoResult r = socket_->send(std::span<const std::uint8_t>(down_).subspan(downPos_));
        if (r.kind == IoResult::Kind::failed) return r.err ? r.err : Error("send failed");
        if (r.kind != IoResult::Kind::done) {
            blocked_ = true;
            return {};
        }
        lastProgress_ = now_();
        downPos_ += r.n;
        if (downPos_ == down_.size()) {
            down_.clear();
            downPos_ = 0;
        }
    }
}

std::optional<Link::Clock::time_point> Link::waitingSince() const {
    if (down_.empty()) return std::nullopt;
    return lastProgress_;
}

void Link::dropPending() {
    down_.clear();
    downPos_ = 0;
    blocked_ = false;
}

Error Link::readSome(std::size_t most) {
    std::array<std::uint8_t, std::size_t{16} * 1024> chunk;
    std::size_t taken = 0;
    for (int i = 0; i < 4 && taken < most && !ended_; ++i) {
        IoResult r = socket_->recv(std::span(chunk).first(std::min(chunk.size(), most - taken)));
        if (r.kind == IoResult::Kind::wouldBlock) return {};
        if (r.kind == IoResult::Kind::failed) return r.err ? r.err : Error("receive failed");
        if (r.kind == IoResult::Kind::end) {
            ended_ = true;
            return peerEnded();
        }
        taken += r.n;
        if (Error e = up(std::span<const std::uint8_t>(chunk.data(), r.n))) return e;
    }
    return {};
}

LinkSocket::Ready Link::wait(Clock::time_point deadline, Reads reads) {
    using Want = LinkSocket::Want;
    if (reads == Reads::take && !ended_) return socket_->wait(blocked_ ? Want::readWrite : Want::read, deadline);
    return socket_->wait(blocked_ ? Want::write : Want::wakeOnly, deadline);
}

Error Link::up(std::span<const std::uint8_t> bytes) {
    if (!tunnelOpen()) {
        if (tunnel_->receive(bytes) == proxy::ConnectTunnel::State::failed) return tunnel_->error();
        return {};  // the bytes after the answer head are the next layer's, taken when it starts
    }
    if (tls_) return toTls(bytes);
    ws_.receive(bytes);
    return {};
}

Error Link::toTls(std::span<const std::uint8_t> bytes) {
    if (Error e = tls_->receive(bytes)) return e;
    std::vector<std::uint8_t> plain;
    tls_->takePlain(plain);
    if (!plain.empty()) ws_.receive(plain);
    if (tls_->peerClosed()) ws_.peerEnded();
    return {};
}

Error Link::peerEnded() {
    if (!tunnelOpen()) {
        tunnel_->peerEnded();
        return tunnel_->error();
    }
    if (tls_ && !tls_->open()) return Error("connection ended during the TLS handshake");
    if (tls_ && !tls_->peerClosed()) {
        if (Error e = tls_->receive({})) return e;
    }
    ws_.peerEnded();
    return {};
}

LinkDialResult dialLink(const LinkNet& net, const LinkDialRequest& req) {
    auto fail = [](Error err, int status = 0) { return LinkDialResult{nullptr, std::move(err), status}; };
    Result<WsUrl> url = parseWsUrl(req.url);
    if (url.err) return fail(url.err);
    const WsUrl& u = url.value;
    const std::string target = proxy::Endpoint{u.host, u.port}.text();
    DialStep step = DialStep::proxyDiscovery;
    auto timedOut = [&] { return req.now() >= req.deadline; };
    // A step that failed because the dial ran out of time or was stopped says so.
    auto failWith = [&](Error err) {
        if (timedOut()) return fail(Error(stepTimedOut(step, target, req.period)));
        if (req.st.stop_requested()) return fail(Error("dial cancelled"));
        return fail(std::move(err));
    };

    if (u.secure && !net.tls) return fail(Error("TLS is not available here"));
    std::optional<proxy::Endpoint> via;
    if (net.proxyFor) {
        auto p = net.proxyFor(u.secure ? proxy::Scheme::https : proxy::Scheme::http, u.host, u.port, req.deadline,
                              req.st);
        if (p.err) return failWith(p.err);
        via = std::move(p.value);
    }
    step = DialStep::resolve;
    auto socket = via ? net.connect(via->host, via->port, req.deadline, req.st, step)
                      : net.connect(u.host, u.port, req.deadline, req.st, step);
    if (socket.err) return failWith(via ? Error("proxy " + via->text() + ": " + socket.err.text()) : socket.err);
    auto link = std::make_unique<Link>(std::move(socket.value), req.random, req.now);

    // Pumps the link until `done` holds, the deadline passes or a stop comes.
    auto pumpUntil = [&](const std::function<bool()>& done) -> Error {
        for (;;) {
            if (Error e = link->flush()) return e;
            if (done()) return {};
            if (req.st.stop_requested()) return Error("dial cancelled");
            if (timedOut()) return Error("dial timed out");
            if (link->wait(req.deadline).readable) {
                if (Error e = link->readSome()) return e;
            }
        }
    };

    if (via) {
        step = DialStep::tunnel;
        link->startTunnel(*via, u.host, u.port);
        if (Error e = pumpUntil([&] { return link->tunnelOpen(); })) return failWith(e);
    }
    if (u.secure) {
        step = DialStep::tls;
        if (Error e = link->startTls(net.tls(u.host), req.deadline)) return failWith(e);
        if (Error e = pumpUntil([&] { return link->tlsOpen(); })) return failWith(e);
    }
    step = DialStep::handshake;
    if (Error e = link->openWs(u, req.headers)) return fail(e);
    std::optional<WsClientEvent> answer;
    Error e = pumpUntil([&] {
        WsClientEvent ev = link->ws().next();
        if (ev.kind == WsClientEvent::Kind::none) return false;
        answer = std::move(ev);
        return true;
    });
    if (e) return failWith(e);
    if (answer->kind != WsClientEvent::Kind::opened) return fail(answer->err, answer->httpStatus);
    return {std::move(link), {}, 0};
}

}  // namespace vrel
