// The Schannel client against local python TLS peers (see peer.py and run.sh): each port plays one
// behaviour. The test CA arrives hex-encoded in VREL_TLS_CA and lives in the CurrentUser Root store
// only while this program runs.
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sysdll_win.h"
#include "net/dial.h"
#include "net/proxy_win.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;

win::Proc<decltype(&::CertOpenStore)> pCertOpenStore{win::crypt32, "CertOpenStore", win::Need::optional};
win::Proc<decltype(&::CertCloseStore)> pCertCloseStore{win::crypt32, "CertCloseStore", win::Need::optional};
win::Proc<decltype(&::CertAddEncodedCertificateToStore)> pCertAddEncodedCertificateToStore{win::crypt32, "CertAddEncodedCertificateToStore", win::Need::optional};
win::Proc<decltype(&::CertDeleteCertificateFromStore)> pCertDeleteCertificateFromStore{win::crypt32, "CertDeleteCertificateFromStore", win::Need::optional};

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

win::Proc<decltype(&::CertFindCertificateInStore)> pCertFindCertificateInStore{win::crypt32, "CertFindCertificateInStore", win::Need::optional};
win::Proc<decltype(&::CertFreeCertificateContext)> pCertFreeCertificateContext{win::crypt32, "CertFreeCertificateContext", win::Need::optional};

// The registry half of the store: under Wine, an add through the system store provider lands in a
// memory store that the chain engine never sees.
HCERTSTORE openUserRoot() {
    return pCertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// Adds the test CA to the CurrentUser Root store for the run and takes it out again.
class TestRoot : public testing::Environment {
public:
    void SetUp() override {
        auto der = unhex(env("VREL_TLS_CA"));
        ASSERT_FALSE(der.empty()) << "VREL_TLS_CA is not set: run this program through run.sh";
        ASSERT_FALSE(ports().empty()) << "VREL_TLS_PORTS is not set";
        for (const Error& e : {pCertOpenStore.bind(), pCertCloseStore.bind(),
                               pCertAddEncodedCertificateToStore.bind(),
                               pCertDeleteCertificateFromStore.bind(),
                               pCertFindCertificateInStore.bind(),
                               pCertFreeCertificateContext.bind()}) {
            ASSERT_FALSE(e) << e.text();
        }
        HCERTSTORE store = openUserRoot();
        ASSERT_NE(store, nullptr) << "open Root store: " << GetLastError();
        BOOL ok = pCertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
            CERT_STORE_ADD_REPLACE_EXISTING, &added_);
        DWORD err = GetLastError();
        pCertCloseStore(store, 0);
        ASSERT_TRUE(ok) << "add test CA: " << err;
    }
    void TearDown() override {
        if (!added_) return;
        if (HCERTSTORE store = openUserRoot()) {
            if (auto found = pCertFindCertificateInStore(
                    store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added_, nullptr)) {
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

// Aborts a stream when a test has waited too long, so a fault fails instead of hanging.
class Deadline {
public:
    Deadline(Stream& s, std::chrono::milliseconds after)
        : thread_([&s, after, this](std::stop_token st) {
              std::unique_lock lock(mu_);
              if (!cv_.wait_for(lock, st, after, [] { return false; })) {
                  if (!st.stop_requested()) s.abort();
              }
          }) {}

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

Result<StreamPtr> dialTls(const std::string& mode, std::stop_token st = {}) {
    return dial("localhost", port(mode), Security::tls, st);
}

// Reads until the peer ends the stream; the error, if any, is the one that stopped the reading.
Result<std::string> readToEnd(Stream& s) {
    Deadline guard(s, 20s);
    std::string got;
    std::uint8_t buf[1000];
    for (;;) {
        auto r = s.read(buf);
        if (r.err) return {got, r.err};
        if (r.value == 0) return {got, {}};
        got.append(reinterpret_cast<char*>(buf), r.value);
    }
}

Result<std::string> readExactly(Stream& s, std::size_t n) {
    Deadline guard(s, 20s);
    std::string got;
    std::vector<std::uint8_t> buf(4096);
    while (got.size() < n) {
        auto r = s.read(buf);
        if (r.err) return {got, r.err};
        if (r.value == 0) return {got, Error("ended early")};
        got.append(reinterpret_cast<char*>(buf.data()), r.value);
    }
    return {got, {}};
}

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TlsPeer, EchoesSmallAndLargeWrites) {
    auto c = dialTls("echo");
    ASSERT_FALSE(c.err) << c.err.text();
    Stream& s = *c.value;

    ASSERT_FALSE(s.write(bytes("ping")));
    auto small = readExactly(s, 4);
    ASSERT_FALSE(small.err) << small.err.text();
    EXPECT_EQ(small.value, "ping");

    // Larger than one TLS record: the write must be split into records.
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    auto sender = std::async(std::launch::async, [&] { return s.write(bytes(big)); });
    auto echoed = readExactly(s, big.size());
    Error sent = sender.get();
    ASSERT_FALSE(sent) << sent.text();
    ASSERT_FALSE(echoed.err) << echoed.err.text();
    EXPECT_TRUE(echoed.value == big);
}

// How the peer's last "goodbye" connection ended, as its plain "verdict" port tells it.
std::string goodbyeEnd() {
    auto v = dial("127.0.0.1", port("verdict"), Security::plain, {});
    if (v.err) return v.err.text();
    std::string got;
    std::uint8_t buf[64];
    for (;;) {
        auto r = v.value->read(buf);
        if (r.err || r.value == 0) return got;
        got.append(reinterpret_cast<char*>(buf), r.value);
    }
}

// Ending a session itself, the client says goodbye in TLS (close_notify) before its TCP close;
// dropping the connection (a peer presumed gone) does not.
TEST(TlsPeer, CloseSendsCloseNotifyAndAbortDoesNot) {
    for (const bool graceful : {true, false}) {
        SCOPED_TRACE(graceful ? "close" : "abort");
        auto c = dialTls("goodbye");
        ASSERT_FALSE(c.err) << c.err.text();
        ASSERT_FALSE(c.value->write(bytes("x")));  // the handshake is through on the peer's side too
        if (graceful) {
            c.value->close();
        } else {
            c.value->abort();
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
    for (const Case& c : {Case{"otherhost", "not issued for localhost"},
                          Case{"selfsigned", "untrusted root"},
                          Case{"unknownca", "issuer not found"}}) {
        SCOPED_TRACE(c.mode);
        auto r = dialTls(c.mode);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.value, nullptr);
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

    auto c = dialVia(via, "localhost", port("echo"), Security::tls, {});
    ASSERT_FALSE(c.err) << c.err.text();
    ASSERT_FALSE(c.value->write(bytes("ping")));
    auto echoed = readExactly(*c.value, 4);
    ASSERT_FALSE(echoed.err) << echoed.err.text();
    EXPECT_EQ(echoed.value, "ping");

    auto wrongName = dialVia(via, "localhost", port("otherhost"), Security::tls, {});
    ASSERT_TRUE(wrongName.err);
    EXPECT_NE(wrongName.err.text().find("not issued for localhost"), std::string::npos) << wrongName.err.text();

    auto refused = dialVia(refusing, "localhost", port("echo"), Security::tls, {});
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err.text(), "proxy " + refusing.text() + ": CONNECT localhost:" +
                                      std::to_string(port("echo")) +
                                      " refused: HTTP/1.1 407 Proxy Authentication Required");
}

TEST(TlsPeer, ReadsRecordsThatArriveAFewBytesAtATime) {
    auto c = dialTls("dribble");
    ASSERT_FALSE(c.err) << c.err.text();
    auto got = readToEnd(*c.value);
    ASSERT_FALSE(got.err) << got.err.text();
    std::string want;
    for (int i = 0; i < 20; ++i) want += "hello from a slow peer\n";
    EXPECT_EQ(got.value, want);
}

TEST(TlsPeer, ReadsSeveralRecordsAndCloseNotifyFromOneSegment) {
    auto c = dialTls("burst");
    ASSERT_FALSE(c.err) << c.err.text();
    auto got = readToEnd(*c.value);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, "onetwothree");
    // The stream stays ended.
    std::uint8_t b[8];
    auto again = c.value->read(b);
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.value, 0u);
}

TEST(TlsPeer, DropWithoutCloseNotifyIsAReadError) {
    auto c = dialTls("drop");
    ASSERT_FALSE(c.err) << c.err.text();
    auto got = readToEnd(*c.value);
    EXPECT_EQ(got.value, "bye");
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.text().find("close_notify"), std::string::npos) << got.err.text();
}

TEST(TlsPeer, AbortFromAnotherThreadEndsABlockedRead) {
    auto c = dialTls("silent");
    ASSERT_FALSE(c.err) << c.err.text();
    Stream& s = *c.value;
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t b[16];
        return s.read(b);
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "read returned without data";
    auto t0 = std::chrono::steady_clock::now();
    s.abort();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "abort did not end the read";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(reader.get().err);
    EXPECT_TRUE(s.write(bytes("late")));
    s.abort();  // again: harmless
}

// A dial on a thread of its own that the test may leave behind, so a dial that ignores its stop
// request fails the test instead of hanging it (a std::async future would join in its destructor).
class DetachedDial {
public:
    explicit DetachedDial(const std::string& mode) : state_(std::make_shared<State>()) {
        std::thread([s = state_, mode] {
            auto r = dialTls(mode, s->stop.get_token());
            std::lock_guard g(s->mu);
            s->connected = r.value != nullptr;
            s->err = r.err;
            s->done = true;
            s->cv.notify_all();
        }).detach();
    }
    void stop() { state_->stop.request_stop(); }
    // False if the dial is still running after `limit`.
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock g(state_->mu);
        return state_->cv.wait_for(g, limit, [&] { return state_->done; });
    }
    bool connected() {
        std::lock_guard g(state_->mu);
        return state_->connected;
    }
    Error err() {
        std::lock_guard g(state_->mu);
        return state_->err;
    }

private:
    struct State {
        std::stop_source stop;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool connected = false;
        Error err;
    };
    std::shared_ptr<State> state_;
};

// The stop lands in the name lookup, the connect or the stalled handshake, depending on the delay;
// each must end the dial as cancelled. A stop under a pending receive once took Wine's server down
// with the whole process, so the handshake case comes several times.
TEST(TlsPeer, StopRequestEndsAStalledHandshake) {
    for (auto delay : {0ms, 5ms, 300ms, 300ms, 300ms}) {
        SCOPED_TRACE(testing::Message() << "stop after " << delay.count() << " ms");
        DetachedDial dialing("mute");
        if (delay > 0ms) {
            EXPECT_FALSE(dialing.waitFor(delay)) << "mute peer answered";
        }
        dialing.stop();
        ASSERT_TRUE(dialing.waitFor(10s)) << "stop did not end the dial";
        EXPECT_FALSE(dialing.connected());
        Error err = dialing.err();
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("cancelled"), std::string::npos) << err.text();
    }
}

}  // namespace
}  // namespace vrel::net
