// The pairing exchange against a real local HTTP server (tests/e2e/link/pair_server.py), through the
// platform's client: the POSIX one over plain HTTP natively, WinHTTP over HTTPS under Wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/pairing.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include "win/sysdll.h"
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

win::SystemDll crypt32{L"crypt32.dll"};
win::SystemProc<decltype(::CertOpenStore)> pCertOpenStore{crypt32, "CertOpenStore"};
win::SystemProc<decltype(::CertCloseStore)> pCertCloseStore{crypt32, "CertCloseStore"};
win::SystemProc<decltype(::CertAddEncodedCertificateToStore)> pCertAddEncoded{
    crypt32, "CertAddEncodedCertificateToStore"};
win::SystemProc<decltype(::CertDeleteCertificateFromStore)> pCertDelete{
    crypt32, "CertDeleteCertificateFromStore"};

// The throw-away CA of run.sh in the CurrentUser Root store while the tests run.
class TestCA : public testing::Environment {
public:
    void SetUp() override {
        std::string hex = env("VREL_PAIR_CA");
        ASSERT_FALSE(hex.empty()) << "VREL_PAIR_CA is not set: run through run.sh";
        std::string der;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            der.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        store_ = pCertOpenStore.get().value(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                            CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        ASSERT_TRUE(store_);
        ASSERT_TRUE(pCertAddEncoded.get().value(
            store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_));
    }
    void TearDown() override {
        if (added_) pCertDelete.get().value(added_);
        if (store_) pCertCloseStore.get().value(store_, 0);
    }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};
const auto* const testCA = testing::AddGlobalTestEnvironment(new TestCA);
#else
const PostJSON platformPost = net::postJSONPosix;
std::string baseURL(const std::string& port) { return "http://127.0.0.1:" + port; }
#endif

Pairing pairingAt(const std::string& url, std::chrono::milliseconds limit = pairTimeLimit) {
    PairingDeps d;
    d.serverURL = url;
    d.postJSON = platformPost;
    d.hostName = [] { return std::string("kid-pc"); };
    d.log = [](std::string_view) {};
    d.timeLimit = limit;
    return Pairing(std::move(d));
}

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
        {"deviceonly", "", unexpected},
        {"null", "", unexpected},
        {"html", "", unexpected},
        {"trailing", "tok-2", ""},
        {"chunked", "tok-chunked", ""},
        {"long", "", std::string(199, 'r') + "\xC3" + "."},
    };
    Pairing p = pairingAt(baseURL(port));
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
    Pairing p = pairingAt(baseURL(port), 1000ms);
    EXPECT_EQ(p.pair("slowstatus").err.text(), unreachable);
    EXPECT_EQ(p.pair("slowbody").err.text(), unexpected);
}

TEST(PairingHttp, UnusableOrUnreachableAddress) {
    for (const std::string url : {"http://127.0.0.1:1", "ftp://127.0.0.1", "no address at all",
                                  "http://name.invalid"}) {
        EXPECT_EQ(pairingAt(url).pair("ok").err.text(), unreachable) << url;
    }
}
