// The pairing exchange against a real local HTTP server (tests/e2e/link/pair_server.py), through the
// platform's client: the POSIX one over plain HTTP natively, WinHTTP over HTTPS under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/link_config.h"
#include "core/pairing.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include "base/sysdll_win.h"
#include "win/winhttp_win.h"
#else
#include "net/http_posix.h"
#endif

using namespace vrel;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

#ifdef _WIN32
const PostJSON platformPost = win::winhttpPostJSON;
std::string baseURL(const std::string& port) { return "https://localhost:" + port; }

win::Proc<decltype(&::CertOpenStore)> pCertOpenStore{win::crypt32, "CertOpenStore", win::Need::optional};
win::Proc<decltype(&::CertCloseStore)> pCertCloseStore{win::crypt32, "CertCloseStore", win::Need::optional};
win::Proc<decltype(&::CertAddEncodedCertificateToStore)> pCertAddEncoded{
    win::crypt32, "CertAddEncodedCertificateToStore", win::Need::optional};
win::Proc<decltype(&::CertDeleteCertificateFromStore)> pCertDelete{win::crypt32, "CertDeleteCertificateFromStore",
                                                                   win::Need::optional};

win::Proc<decltype(&::CertCreateCertificateContext)> pCertCreateContext{win::crypt32, "CertCreateCertificateContext",
                                                                        win::Need::optional};
win::Proc<decltype(&::CertFindCertificateInStore)> pCertFind{win::crypt32, "CertFindCertificateInStore",
                                                             win::Need::optional};
win::Proc<decltype(&::CertFreeCertificateContext)> pCertFree{win::crypt32, "CertFreeCertificateContext",
                                                             win::Need::optional};

// The registry-backed CurrentUser Root store: under Wine an add through the plain system-store
// provider stays in memory, out of the chain engine's sight.
HCERTSTORE openUserRoot() {
    return pCertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// The throw-away CA of run.sh is trusted while the tests run. Wine writes a registry store's
// additions out when the store is closed, so the store is closed at once.
class TestCA : public testing::Environment {
public:
    void SetUp() override {
        std::string hex = env("VREL_PAIR_CA");
        ASSERT_FALSE(hex.empty()) << "VREL_PAIR_CA is not set: run through run.sh";
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            der_.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        HCERTSTORE store = openUserRoot();
        ASSERT_TRUE(store) << GetLastError();
        BOOL ok = pCertAddEncoded(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()),
                                  static_cast<DWORD>(der_.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        DWORD err = GetLastError();
        pCertCloseStore(store, 0);
        ASSERT_TRUE(ok) << err;
    }
    void TearDown() override {
        HCERTSTORE store = openUserRoot();
        if (!store) return;
        PCCERT_CONTEXT cert = pCertCreateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()),
                                                 static_cast<DWORD>(der_.size()));
        if (cert) {
            if (PCCERT_CONTEXT found = pCertFind(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr)) {
                pCertDelete(found);
            }
            pCertFree(cert);
        }
        pCertCloseStore(store, 0);
    }

private:
    std::string der_;
};
const auto* const testCA = testing::AddGlobalTestEnvironment(new TestCA);
#else
const PostJSON platformPost = net::postJSONPosix;
std::string baseURL(const std::string& port) { return "http://127.0.0.1:" + port; }
#endif

// The pairing exchange with the platform's POST to `url`.
struct PairingAt {
    LinkConfig link;
    explicit PairingAt(const std::string& url, std::chrono::milliseconds limit = pairTimeLimit) {
        link.serverURL = url;
        link.postJSON = platformPost;
        link.hostName = [] { return std::string("kid-pc"); };
        link.log = [](std::string_view) {};
        link.pairTime = limit;
    }
    Result<std::string> pair(const std::string& code) const { return Pairing(link).pair(code); }
};

const std::string unreachable = "Can't reach vrel.family. Check the internet connection.";
const std::string unexpected = "Unexpected reply from vrel.family.";

}  // namespace

TEST(PairingHttp, AnswersOfARealServer) {
    const std::string port = env("VREL_PAIR_PORT");
    ASSERT_FALSE(port.empty()) << "VREL_PAIR_PORT is not set: run through run.sh";
    struct Case {
        std::string code, token, err;
    };
    const Case cases[] = {
        {"ok", "tok-1", ""},
        {"echo", R"(application/json|{"code":"echo","deviceName":"kid-pc"})", ""},
        {"padded400", "", "code expired."},
        {"empty404", "", "."},
        // The local service after too many wrong codes: its reason, as any refusal's.
        {"paused429", "", "Too many wrong codes: pairing is paused. Try again in a minute."},
        {"deviceonly", "", unexpected},
        {"null", "", unexpected},
        {"html", "", unexpected},
        {"trailing", "tok-2", ""},
        {"chunked", "tok-chunked", ""},
        {"long", "", std::string(199, 'r') + "\xC3" + "."},
    };
    const PairingAt p(baseURL(port));
    for (const Case& c : cases) {
        Result<std::string> r = p.pair(c.code);
        EXPECT_EQ(r.value, c.token) << c.code;
        EXPECT_EQ(r.err.text(), c.err) << c.code;
    }
}

TEST(PairingHttp, OneDeadlineCoversStatusAndBody) {
    const std::string port = env("VREL_PAIR_PORT");
    ASSERT_FALSE(port.empty());
    // The server holds back for longer than the (scaled) limit: before the status line the service
    // counts as unreachable; after a 200 whose body is cut short the reply is unexpected.
    const PairingAt p(baseURL(port), 1000ms);
    EXPECT_EQ(p.pair("slowstatus").err.text(), unreachable);
    EXPECT_EQ(p.pair("slowbody").err.text(), unexpected);

    // A server that stays silent far longer: the exchange still ends at the deadline, not when the
    // server lets go (20 s here).
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.pair("silent").err.text(), unreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(PairingHttp, RefusalWhoseBodyStallsIsAnsweredAfterItsFirst200Bytes) {
    const std::string port = env("VREL_PAIR_PORT");
    ASSERT_FALSE(port.empty());
    const PairingAt p(baseURL(port));  // the full 15 s limit
    for (const char* code : {"stalled400", "stalled400chunked"}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.pair(code).err.text(), std::string(200, 'x') + ".") << code;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        // Far below the limit: nothing past the reason was awaited.
        EXPECT_LT(took, 5s) << code;
        std::printf("%s answered in %lld ms\n", code, static_cast<long long>(took.count()));
    }
}

TEST(PairingHttp, UnusableOrUnreachableAddress) {
    for (const std::string url : {"http://127.0.0.1:1", "ftp://127.0.0.1", "no address at all", "http://name.invalid"}) {
        EXPECT_EQ(PairingAt(url).pair("ok").err.text(), unreachable) << url;
    }
}

TEST(PairingHttp, PostKeepsStatusAndAtMostMaxBodyBytes) {
    const std::string port = env("VREL_PAIR_PORT");
    ASSERT_FALSE(port.empty());
    const std::string body = R"({"code":"long","deviceName":""})";
    HttpReply r = platformPost(baseURL(port) + "/api/pair", body, std::chrono::steady_clock::now() + 10s,
                               BodyLimits{1, 150});
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, std::string(150, 'r'));
}
