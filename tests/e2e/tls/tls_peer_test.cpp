// The Schannel client against local python TLS peers (see peer.py and run.sh): each port plays one
// behaviour. The test CA arrives hex-encoded in VREL_TLS_CA and lives in the CurrentUser Root store
// only while this program runs.
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/detached_thread.h"
#include "base/sysdll_win.h"
#include "core/link_net.h"
#include "net/link_net.h"
#include "wire/connect_tunnel.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;

win::Proc<decltype(&::CertOpenStore)> pCertOpenStore{win::crypt32, "CertOpenStore", win::Need::optional};
win::Proc<decltype(&::CertCloseStore)> pCertCloseStore{win::crypt32, "CertCloseStore", win::Need::optional};
win::Proc<decltype(&::CertAddEncodedCertificateToStore)> pCertAddEncodedCertificateToStore{
    win::crypt32, "CertAddEncodedCertificateToStore", win::Need::optional};
win::Proc<decltype(&::CertDeleteCertificateFromStore)> pCertDeleteCertificateFromStore{
    win::crypt32, "CertDeleteCertificateFromStore", win::Need::optional};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<BYTE> unhex(const std::string& s) {
    std::vector<BYTE> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<BYTE>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::map<std::string, std::uint16_t> ports() {
    std::map<std::string, std::uint16_t> m;
    std::string s = env("VREL_TLS_PORTS");
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t end = s.find_first_of(",\n", pos);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(pos, end - pos);
        if (auto eq = item.find('='); eq != std::string::npos) {
            m[item.substr(0, eq)] = static_cast<std::uint16_t>(std::stoi(item.substr(eq + 1)));
        }
        pos = end + 1;
    }
    return m;
}

std::uint16_t port(const std::string& mode) {
    static const auto all = ports();
    auto it = all.find(mode);
    return it == all.end() ? 0 : it->second;
}

win::Proc<decltype(&::CertFindCertificateInStore)> pCertFindCertificateInStore{
    win::crypt32, "CertFindCertificateInStore", win::Need::optional};
win::Proc<decltype(&::CertFreeCertificateContext)> pCertFreeCertificateContext{
    win::crypt32, "CertFreeCertificateContext", win::Need::optional};

// The registry half of the store: under Wine, an add through the system store provider lands in a
// memory store that the chain engine never sees.
HCERTSTORE openUserRoot() {
    return pCertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// Adds the test CA to the CurrentUser Root store for the run and takes it out again.
class TestRoot : public testing::Environment {
public:
    void SetUp() override {
        auto der = unhex(env("VREL_TLS_CA"));
        ASSERT_FALSE(der.empty()) << "VREL_TLS_CA is not set: run this program through run.sh";
        ASSERT_FALSE(ports().empty()) << "VREL_TLS_PORTS is not set";
        for (const Error& e : {pCertOpenStore.bind(), pCertCloseStore.bind(), pCertAddEncodedCertificateToStore.bind(),
                               pCertDeleteCertificateFromStore.bind(), pCertFindCertificateInStore.bind(),
                               pCertFreeCertificateContext.bind()}) {
            ASSERT_FALSE(e) << e.text();
        }
        HCERTSTORE store = openUserRoot();
        ASSERT_NE(store, nullptr) << "open Root store: " << GetLastError();
        BOOL ok = pCertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                    CERT_STORE_ADD_REPLACE_EXISTING, &added_);
        DWORD err = GetLastError();
        pCertCloseStore(store, 0);
        ASSERT_TRUE(ok) << "add test CA: " << err;
    }
    void TearDown() override {
        if (!added_) return;
        if (HCERTSTORE store = openUserRoot()) {
            if (auto found = pCertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added_,
                                                         nullptr)) {
                pCertDeleteCertificateFromStore(found);
            }
            pCertCloseStore(store, 0);
        }
        pCertFreeCertificateContext(added_);
    }

private:
    PCCERT_CONTEXT added_ = nullptr;
};

const auto* const testRoot = testing::AddGlobalTestEnvironment(new TestRoot);

using Clock = std::chrono::steady_clock;

// TLS to a peer as the link thread drives it: the link's socket, the CONNECT tunnel when a proxy is
// given, and Schannel's engine. Nothing blocks but the socket's one wait, and every wait ends by
// the deadline (a fault fails the test instead of hanging it) or on a stop, which sets the wake.
class TlsLink {
public:
    struct Dialled {
        std::unique_ptr<TlsLink> link;
        Error err;
    };
    // Where a dial has got to, for a report from another thread.
    using Phase = std::atomic<const char*>;
    static Dialled dial(std::uint16_t port, const std::optional<proxy::Endpoint>& via = std::nullopt,
                        LinkNet net = linkNet(), std::stop_token st = {}, Clock::duration bound = 20s,
                        Phase* phase = nullptr) {
        std::unique_ptr<TlsLink> l(new TlsLink(std::move(net), std::move(st), Clock::now() + bound));
        l->phase_ = phase;
        if (Error e = l->open(port, via)) return {nullptr, e};
        return {std::move(l), {}};
    }

    Error write(const std::string& s) {
        if (Error e = tls_->send({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()})) return e;
        return flush();
    }
    // The plain text until `n` bytes came, or the error that came first.
    Result<std::string> readExactly(std::size_t n) {
        while (plain_.size() < n) {
            if (Error e = readOnce()) return {plain_, e};
            if (tls_->peerClosed()) return {plain_, Error("ended early")};
        }
        std::string got = plain_.substr(0, n);
        plain_.erase(0, n);
        return {got, {}};
    }
    // The plain text until the peer's close_notify, or the error that ended it.
    Result<std::string> readToEnd() {
        while (!tls_->peerClosed()) {
            if (Error e = readOnce()) return {plain_, e};
        }
        return {plain_, {}};
    }
    // Our close_notify, then the TCP close.
    void close() {
        tls_->shutdown();
        (void)flush();
        sock_.reset();
    }
    // The TCP close alone, as for a link presumed dead.
    void drop() { sock_.reset(); }
    bool peerClosed() const { return tls_->peerClosed(); }

private:
    TlsLink(LinkNet net, std::stop_token st, Clock::time_point deadline)
        : net_(std::move(net)), st_(std::move(st)), deadline_(deadline) {}

    void reached(const char* phase) {
        if (phase_) phase_->store(phase);
    }

    Error open(std::uint16_t port, const std::optional<proxy::Endpoint>& via) {
        DialStep step{};
        reached("the name lookup or the connect");
        auto s = net_.connect(via ? via->host : "localhost", via ? via->port : port, deadline_, st_, step);
        if (s.err) return s.err;
        sock_ = std::move(s.value);
        std::vector<std::uint8_t> early;
        if (via) {
            proxy::ConnectTunnel tunnel(*via, "localhost", port);
            const std::string& request = tunnel.request();
            out_.assign(request.begin(), request.end());
            if (Error e = flush()) return e;
            while (tunnel.state() == proxy::ConnectTunnel::State::waiting) {
                auto in = recvSome();
                if (in.err) return in.err;
                if (in.value.empty()) {
                    tunnel.peerEnded();
                } else {
                    tunnel.receive(in.value);
                }
            }
            if (tunnel.state() == proxy::ConnectTunnel::State::failed) return tunnel.error();
            early = tunnel.takeEarly();
        }
        reached("the TLS engine's start");
        tls_ = net_.tls("localhost");
        Error e = tls_->start(deadline_);
        reached("the TLS handshake's reads and writes");
        if (!e) e = flush();
        if (!e && !early.empty()) e = tls_->receive(early);
        while (!e && !tls_->open()) e = readOnce();
        // A refused handshake leaves its alert to send.
        tls_->takeOutgoing(out_);
        (void)flush();
        return e;
    }

    // What the socket has, waiting for it; empty at the peer's end.
    Result<std::vector<std::uint8_t>> recvSome() {
        for (;;) {
            std::vector<std::uint8_t> buf(16 * 1024);
            IoResult r = sock_->recv(buf);
            switch (r.kind) {
                case IoResult::Kind::done: buf.resize(r.n); return {buf, {}};
                case IoResult::Kind::end: return {{}, {}};
                case IoResult::Kind::failed: return {{}, r.err};
                case IoResult::Kind::wouldBlock: break;
            }
            if (Error e = waitFor(LinkSocket::Want::read)) return {{}, e};
        }
    }

    Error waitFor(LinkSocket::Want want) {
        const LinkSocket::Ready ready = sock_->wait(want, deadline_);
        if (ready.woken && st_.stop_requested()) return Error("cancelled");
        if (ready.timedOut) return Error("timed out");
        return {};
    }

    // One read of the socket handed to TLS, and what TLS then has to send.
    Error readOnce() {
        auto in = recvSome();
        if (in.err) return in.err;
        Error e = tls_->receive(in.value);
        std::vector<std::uint8_t> plain;
        tls_->takePlain(plain);
        plain_.append(plain.begin(), plain.end());
        if (Error f = flush(); f && !e) e = f;
        return e;
    }

    Error flush() {
        if (tls_) tls_->takeOutgoing(out_);
        std::size_t at = 0;
        while (at < out_.size()) {
            IoResult r = sock_->send(std::span(out_).subspan(at));
            if (r.kind == IoResult::Kind::failed) return r.err;
            if (r.kind == IoResult::Kind::done) {
                at += r.n;
                continue;
            }
            // A peer that echoes may wait for its own sends to be read before it reads more.
            const LinkSocket::Ready ready = sock_->wait(LinkSocket::Want::readWrite, deadline_);
            if (ready.woken && st_.stop_requested()) return Error("cancelled");
            if (ready.timedOut) return Error("timed out");
            if (ready.readable) {
                if (Error e = pull()) return e;
            }
        }
        out_.clear();
        return {};
    }

    // What the socket has now, handed to TLS, without waiting.
    Error pull() {
        for (;;) {
            std::vector<std::uint8_t> buf(16 * 1024);
            IoResult r = sock_->recv(buf);
            if (r.kind == IoResult::Kind::wouldBlock) return {};
            if (r.kind == IoResult::Kind::failed) return r.err;
            buf.resize(r.n);
            if (Error e = tls_->receive(buf)) return e;
            std::vector<std::uint8_t> plain;
            tls_->takePlain(plain);
            plain_.append(plain.begin(), plain.end());
            if (r.kind == IoResult::Kind::end) return {};
        }
    }

    LinkNet net_;
    std::stop_token st_;
    Clock::time_point deadline_;
    Phase* phase_ = nullptr;
    std::unique_ptr<LinkSocket> sock_;
    std::unique_ptr<TlsEngine> tls_;
    std::vector<std::uint8_t> out_;
    std::string plain_;
};

TlsLink::Dialled dialTls(const std::string& mode) { return TlsLink::dial(port(mode)); }

TEST(TlsPeer, EchoesSmallAndLargeWrites) {
    auto c = dialTls("echo");
    ASSERT_FALSE(c.err) << c.err.text();
    TlsLink& s = *c.link;

    ASSERT_FALSE(s.write("ping"));
    auto small = s.readExactly(4);
    ASSERT_FALSE(small.err) << small.err.text();
    EXPECT_EQ(small.value, "ping");

    // Larger than one TLS record: it goes out as several.
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    Error sent = s.write(big);
    ASSERT_FALSE(sent) << sent.text();
    auto echoed = s.readExactly(big.size());
    ASSERT_FALSE(echoed.err) << echoed.err.text();
    EXPECT_TRUE(echoed.value == big);
}

// How the peer's last "goodbye" connection ended, as its plain "verdict" port tells it.
std::string goodbyeEnd() {
    LinkNet net = linkNet();
    DialStep step{};
    const auto deadline = Clock::now() + 20s;
    auto v = net.connect("127.0.0.1", port("verdict"), deadline, {}, step);
    if (v.err) return v.err.text();
    std::string got;
    for (;;) {
        std::uint8_t buf[64];
        IoResult r = v.value->recv(buf);
        if (r.kind == IoResult::Kind::done) {
            got.append(reinterpret_cast<char*>(buf), r.n);
        } else if (r.kind != IoResult::Kind::wouldBlock || v.value->wait(LinkSocket::Want::read, deadline).timedOut) {
            return got;
        }
    }
}

// Ending a session itself, the client says goodbye in TLS (close_notify) before its TCP close;
// dropping the connection (a peer presumed gone) does not.
TEST(TlsPeer, CloseSendsCloseNotifyAndADropDoesNot) {
    for (const bool graceful : {true, false}) {
        SCOPED_TRACE(graceful ? "close" : "drop");
        auto c = dialTls("goodbye");
        ASSERT_FALSE(c.err) << c.err.text();
        ASSERT_FALSE(c.link->write("x"));  // the handshake is through on the peer's side too
        if (graceful) {
            c.link->close();
        } else {
            c.link->drop();
        }
        std::string how;
        for (int i = 0; i < 200 && (how = goodbyeEnd()) == "waiting"; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(how, graceful ? "close_notify" : "eof");
    }
}

TEST(TlsPeer, RefusesCertificatesNotValidForTheHost) {
    struct Case {
        const char* mode;
        const char* reason;  // part of the error text that names why
    };
    for (const Case& c : {Case{"otherhost", "not issued for localhost"}, Case{"selfsigned", "untrusted root"},
                          Case{"unknownca", "issuer not found"}}) {
        SCOPED_TRACE(c.mode);
        auto r = dialTls(c.mode);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.link, nullptr);
        EXPECT_EQ(r.err.text().rfind("certificate refused: ", 0), 0u) << r.err.text();
        EXPECT_NE(r.err.text().find(c.reason), std::string::npos) << r.err.text();
    }
}

// TLS inside a CONNECT tunnel: the certificate is checked against the service's host, never the
// proxy's address; a refusing proxy's status line names the failure.
TEST(TlsPeer, ThroughAProxyTheServiceNamesTheCertificate) {
    const proxy::Endpoint via{"127.0.0.1", static_cast<std::uint16_t>(std::atoi(env("VREL_TLS_PROXY").c_str()))};
    const proxy::Endpoint refusing{"127.0.0.1",
                                   static_cast<std::uint16_t>(std::atoi(env("VREL_TLS_REFUSING_PROXY").c_str()))};
    ASSERT_NE(via.port, 0) << "VREL_TLS_PROXY is not set";

    auto c = TlsLink::dial(port("echo"), via);
    ASSERT_FALSE(c.err) << c.err.text();
    ASSERT_FALSE(c.link->write("ping"));
    auto echoed = c.link->readExactly(4);
    ASSERT_FALSE(echoed.err) << echoed.err.text();
    EXPECT_EQ(echoed.value, "ping");

    auto wrongName = TlsLink::dial(port("otherhost"), via);
    ASSERT_TRUE(wrongName.err);
    EXPECT_NE(wrongName.err.text().find("not issued for localhost"), std::string::npos) << wrongName.err.text();

    auto refused = TlsLink::dial(port("echo"), refusing);
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err.text(), "proxy " + refusing.text() + ": CONNECT localhost:" + std::to_string(port("echo")) +
                                      " refused: HTTP/1.1 407 Proxy Authentication Required");
}

TEST(TlsPeer, ReadsRecordsThatArriveAFewBytesAtATime) {
    auto c = dialTls("dribble");
    ASSERT_FALSE(c.err) << c.err.text();
    auto got = c.link->readToEnd();
    ASSERT_FALSE(got.err) << got.err.text();
    std::string want;
    for (int i = 0; i < 20; ++i) want += "hello from a slow peer\n";
    EXPECT_EQ(got.value, want);
}

TEST(TlsPeer, ReadsSeveralRecordsAndCloseNotifyFromOneSegment) {
    auto c = dialTls("burst");
    ASSERT_FALSE(c.err) << c.err.text();
    auto got = c.link->readToEnd();
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, "onetwothree");
    EXPECT_TRUE(c.link->peerClosed());
}

TEST(TlsPeer, DropWithoutCloseNotifyIsAReadError) {
    auto c = dialTls("drop");
    ASSERT_FALSE(c.err) << c.err.text();
    auto got = c.link->readToEnd();
    EXPECT_EQ(got.value, "bye");
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.text().find("close_notify"), std::string::npos) << got.err.text();
}

// Every wait of the dial and of the link ends by its deadline, over real TLS: a peer that never
// answers the handshake, and one that answers it and then sends nothing.
TEST(TlsPeer, TheDeadlineEndsAStalledHandshakeAndAStalledRead) {
    const auto bound = 500ms;
    auto t0 = Clock::now();
    auto mute = TlsLink::dial(port("mute"), std::nullopt, linkNet(), {}, bound);
    auto took = Clock::now() - t0;
    ASSERT_TRUE(mute.err);
    EXPECT_EQ(mute.err.text(), "timed out");
    EXPECT_GE(took, bound);
    EXPECT_LT(took, 10s);

    t0 = Clock::now();
    auto silent = TlsLink::dial(port("silent"), std::nullopt, linkNet(), {}, 3s);
    ASSERT_FALSE(silent.err) << silent.err.text();
    auto got = silent.link->readToEnd();
    took = Clock::now() - t0;
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), "timed out");
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 15s);
}

// A dial on a thread of its own that the test may leave behind, so a dial that ignores its stop
// fails the test instead of hanging it (a std::async future would join in its destructor).
class DetachedDial {
public:
    explicit DetachedDial(const std::string& mode) : state_(std::make_shared<State>()) {
        startDetached([s = state_, mode] {
            auto r = TlsLink::dial(port(mode), std::nullopt, s->net, s->stop.get_token(), 60s, &s->phase);
            std::lock_guard g(s->mu);
            s->connected = r.link != nullptr;
            s->err = r.err;
            s->done = true;
            s->cv.notify_all();
        });
    }
    // As the link's stopper does: the stop, then the wake.
    void stop() {
        state_->stop.request_stop();
        state_->net.wake->set();
    }
    // False if the dial is still running after `limit`.
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock g(state_->mu);
        return state_->cv.wait_for(g, limit, [&] { return state_->done; });
    }
    bool connected() {
        std::lock_guard g(state_->mu);
        return state_->connected;
    }
    const char* phase() const { return state_->phase.load(); }
    Error err() {
        std::lock_guard g(state_->mu);
        return state_->err;
    }

private:
    struct State {
        LinkNet net = linkNet();
        std::stop_source stop;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool connected = false;
        Error err;
        TlsLink::Phase phase{"its start"};
    };
    std::shared_ptr<State> state_;
};

// The stop lands in the name lookup, the connect or the stalled handshake, depending on the delay;
// each must end the dial as cancelled.
TEST(TlsPeer, StopRequestEndsAStalledHandshake) {
    for (auto delay : {0ms, 5ms, 300ms, 300ms, 300ms}) {
        SCOPED_TRACE(testing::Message() << "stop after " << delay.count() << " ms");
        DetachedDial dialing("mute");
        if (delay > 0ms) {
            EXPECT_FALSE(dialing.waitFor(delay)) << "mute peer answered";
        }
        dialing.stop();
        // Well short of the dial's own 60 s, with room for a loaded two-core machine.
        ASSERT_TRUE(dialing.waitFor(30s)) << "stop did not end the dial; it was in " << dialing.phase();
        EXPECT_FALSE(dialing.connected());
        Error err = dialing.err();
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("cancelled"), std::string::npos) << err.text();
    }
}

}  // namespace
}  // namespace vrel::net
