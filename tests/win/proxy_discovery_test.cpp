// Proxy discovery through a scripted stand-in of WinHTTP: the answers Wine never gives (a WPAD
// or script result, a script server that wants a log-on, a discovery failure).
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "net/proxy_win.h"

namespace vrel::net {
namespace {

// What the stand-in answers, and what it was asked.
struct Script {
    bool haveSettings = true;
    bool autoDetect = false;
    const wchar_t* autoConfigUrl = nullptr;
    const wchar_t* proxy = nullptr;
    const wchar_t* bypass = nullptr;
    // One answer per WinHttpGetProxyForUrl call: an error, or an access type with its lists.
    struct Answer {
        DWORD error = 0;
        DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        const wchar_t* proxy = nullptr;
        const wchar_t* bypass = nullptr;
    };
    std::vector<Answer> answers;

    std::vector<std::wstring> askedUrls;
    std::vector<WINHTTP_AUTOPROXY_OPTIONS> askedOptions;
    std::vector<std::wstring> askedScripts;
    int opened = 0;
    int closed = 0;
};
Script* script = nullptr;

// As WinHTTP does, strings are handed out from GlobalAlloc for the caller to free.
LPWSTR globalText(const wchar_t* s) {
    if (!s) return nullptr;
    std::size_t n = std::wcslen(s) + 1;
    auto* p = static_cast<LPWSTR>(::GlobalAlloc(GMEM_FIXED, n * sizeof(wchar_t)));
    std::wmemcpy(p, s, n);
    return p;
}

BOOL WINAPI fakeGetIE(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* c) {
    if (!script->haveSettings) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    c->fAutoDetect = script->autoDetect;
    c->lpszAutoConfigUrl = globalText(script->autoConfigUrl);
    c->lpszProxy = globalText(script->proxy);
    c->lpszProxyBypass = globalText(script->bypass);
    return TRUE;
}

HINTERNET WINAPI fakeOpen(LPCWSTR, DWORD access, LPCWSTR, LPCWSTR, DWORD) {
    EXPECT_EQ(access, DWORD(WINHTTP_ACCESS_TYPE_NO_PROXY));
    ++script->opened;
    return reinterpret_cast<HINTERNET>(0x1234);
}

BOOL WINAPI fakeClose(HINTERNET h) {
    EXPECT_EQ(h, reinterpret_cast<HINTERNET>(0x1234));
    ++script->closed;
    return TRUE;
}

BOOL WINAPI fakeGetProxyForUrl(HINTERNET, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* o, WINHTTP_PROXY_INFO* info) {
    script->askedUrls.emplace_back(url);
    script->askedOptions.push_back(*o);
    script->askedScripts.emplace_back(o->lpszAutoConfigUrl ? o->lpszAutoConfigUrl : L"");
    std::size_t i = script->askedUrls.size() - 1;
    if (i >= script->answers.size()) {
        ::SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
        return FALSE;
    }
    const auto& a = script->answers[i];
    if (a.error) {
        ::SetLastError(a.error);
        return FALSE;
    }
    info->dwAccessType = a.accessType;
    info->lpszProxy = globalText(a.proxy);
    info->lpszProxyBypass = globalText(a.bypass);
    return TRUE;
}

const ProxyCalls fakes{fakeGetIE, fakeOpen, fakeClose, fakeGetProxyForUrl};

struct Discovery {
    Script s;
    std::optional<proxy::Endpoint> found;
    explicit Discovery(Script given, proxy::Scheme scheme = proxy::Scheme::https, std::string host = "timer.example",
                       std::uint16_t port = 443)
        : s(std::move(given)) {
        script = &s;
        found = userProxyFor(fakes, scheme, host, port);
        script = nullptr;
    }
};

// A script with the user's settings; answers are added by the test.
Script settings(bool autoDetect, const wchar_t* autoConfigUrl, const wchar_t* proxy, const wchar_t* bypass) {
    Script s;
    s.autoDetect = autoDetect;
    s.autoConfigUrl = autoConfigUrl;
    s.proxy = proxy;
    s.bypass = bypass;
    return s;
}

Script::Answer named(const wchar_t* list) { return {0, WINHTTP_ACCESS_TYPE_NAMED_PROXY, list, nullptr}; }
Script::Answer failure(DWORD error) { return {error, 0, nullptr, nullptr}; }

TEST(ProxyDiscovery, ManualSettingsWithoutDiscovery) {
    Discovery r(settings(false, nullptr, L"http=web:80;https=secure:3128", L"<local>"));
    EXPECT_EQ(r.found, (proxy::Endpoint{"secure", 3128}));
    EXPECT_TRUE(r.s.askedUrls.empty());
    EXPECT_EQ(r.s.opened, 0);

    Discovery bypassed(settings(false, nullptr, L"secure:3128", L"<local>;*.example"));
    EXPECT_EQ(bypassed.found, std::nullopt);

    Script noSettings;
    noSettings.haveSettings = false;
    Discovery none(noSettings);
    EXPECT_EQ(none.found, std::nullopt);
}

TEST(ProxyDiscovery, DetectionAsksForTheServiceAddressAndItsAnswerWins) {
    Script s = settings(true, nullptr, L"manual:1", nullptr);
    s.answers = {named(L"found:8080")};
    Discovery r(s, proxy::Scheme::http, "timer.example", 8080);
    EXPECT_EQ(r.found, (proxy::Endpoint{"found", 8080}));
    ASSERT_EQ(r.s.askedUrls.size(), 1u);
    EXPECT_EQ(r.s.askedUrls[0], L"http://timer.example:8080/");
    EXPECT_EQ(r.s.askedOptions[0].dwFlags, DWORD(WINHTTP_AUTOPROXY_AUTO_DETECT));
    EXPECT_EQ(r.s.askedOptions[0].dwAutoDetectFlags,
              DWORD(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A));
    EXPECT_FALSE(r.s.askedOptions[0].fAutoLogonIfChallenged);
    EXPECT_EQ(r.s.opened, 1);
    EXPECT_EQ(r.s.closed, 1);

    s.answers = {{0, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr}};
    Discovery direct(s);
    EXPECT_EQ(direct.found, std::nullopt);
}

TEST(ProxyDiscovery, ScriptServerThatWantsALogOnIsAskedAgainWithCredentials) {
    Script s = settings(false, L"http://wpad.school/proxy.pac", nullptr, nullptr);
    s.answers = {failure(ERROR_WINHTTP_LOGIN_FAILURE), named(L"pac:3128")};
    Discovery r(s, proxy::Scheme::https, "::1", 443);
    EXPECT_EQ(r.found, (proxy::Endpoint{"pac", 3128}));
    ASSERT_EQ(r.s.askedUrls.size(), 2u);
    EXPECT_EQ(r.s.askedUrls[0], L"https://[::1]:443/");
    EXPECT_EQ(r.s.askedOptions[0].dwFlags, DWORD(WINHTTP_AUTOPROXY_CONFIG_URL));
    EXPECT_EQ(r.s.askedScripts[0], L"http://wpad.school/proxy.pac");
    EXPECT_FALSE(r.s.askedOptions[0].fAutoLogonIfChallenged);
    EXPECT_TRUE(r.s.askedOptions[1].fAutoLogonIfChallenged);
    EXPECT_EQ(r.s.closed, 1);
}

TEST(ProxyDiscovery, FailedDiscoveryFallsBackToTheManualProxy) {
    Script s = settings(true, nullptr, L"manual:3128", nullptr);
    s.answers = {failure(ERROR_WINHTTP_AUTODETECTION_FAILED)};
    Discovery r(s);
    EXPECT_EQ(r.found, (proxy::Endpoint{"manual", 3128}));
    EXPECT_EQ(r.s.askedUrls.size(), 1u);

    // Any other failure is not retried with credentials.
    Script bad = settings(false, L"http://wpad/p.pac", nullptr, nullptr);
    bad.answers = {failure(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT)};
    Discovery badRun(bad);
    EXPECT_EQ(badRun.found, std::nullopt);
    EXPECT_EQ(badRun.s.askedUrls.size(), 1u);
}

}  // namespace
}  // namespace vrel::net
