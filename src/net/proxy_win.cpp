#include "net/proxy_win.h"

#include <windows.h>
#include <winhttp.h>

#include "base/calls_win.h"
#include "base/handle_win.h"
#include "base/sysdll_win.h"
#include "base/utf16_win.h"
#include "core/discovery.h"

namespace vrel::net {
namespace {

VREL_ENTRY(winhttp, WinHttpGetIEProxyConfigForCurrentUser, optional);
VREL_ENTRY(winhttp, WinHttpOpen, optional);
VREL_ENTRY(winhttp, WinHttpGetProxyForUrl, optional);

// WinHTTP hands out its proxy strings from GlobalAlloc.
using win::unique_global_text;

std::optional<proxy::UserSettings> readUserSettings(const ProxyCalls& calls) {
    if (!calls.getIEProxyConfig) return std::nullopt;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!calls.getIEProxyConfig(&ie)) return std::nullopt;  // ERROR_FILE_NOT_FOUND: no settings
    unique_global_text script(ie.lpszAutoConfigUrl), list(ie.lpszProxy), bypass(ie.lpszProxyBypass);
    return proxy::UserSettings{ie.fAutoDetect != FALSE, win::utf8(script.get()), win::utf8(list.get()),
                               win::utf8(bypass.get())};
}

// WPAD and the configuration script, as WinHTTP's documentation has it: without credentials
// first, and with them only when the script's server asks for a log-on.
proxy::AutoAnswer askAutomatic(const ProxyCalls& calls, const proxy::UserSettings& s, const std::wstring& url) {
    using Kind = proxy::AutoAnswer::Kind;
    if (!calls.open || !calls.closeHandle || !calls.getProxyForUrl) return {};
    HINTERNET session = calls.open(L"vrel-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return {};
    struct Closer {
        const ProxyCalls& calls;
        HINTERNET h;
        ~Closer() { calls.closeHandle(h); }
    } closer{calls, session};
    const std::wstring script = win::utf16(s.autoConfigUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (s.autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    BOOL ok = calls.getProxyForUrl(session, url.c_str(), &options, &info);
    if (!ok && win::pGetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        ok = calls.getProxyForUrl(session, url.c_str(), &options, &info);
    }
    if (!ok) return {};
    unique_global_text list(info.lpszProxy), bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !list) return {Kind::direct, {}, {}};
    return {Kind::named, win::utf8(list.get()), win::utf8(bypass.get())};
}

std::wstring targetUrl(proxy::Scheme scheme, const std::string& host, std::uint16_t port) {
    std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return win::utf16((scheme == proxy::Scheme::https ? "https://" : "http://") + bracketed + ":" +
                      std::to_string(port) + "/");
}

}  // namespace

const ProxyCalls& systemProxyCalls() {
    static const ProxyCalls calls{win::through<pWinHttpGetIEProxyConfigForCurrentUser>(), win::through<pWinHttpOpen>(),
                                  win::through<win::pWinHttpCloseHandle>(), win::through<pWinHttpGetProxyForUrl>()};
    return calls;
}

std::optional<proxy::Endpoint> userProxyFor(const ProxyCalls& calls, proxy::Scheme scheme, const std::string& host,
                                            std::uint16_t port) {
    auto settings = readUserSettings(calls);
    if (!settings) return std::nullopt;
    const std::wstring url = targetUrl(scheme, host, port);
    return proxy::chooseProxy(
        *settings, [&] { return askAutomatic(calls, *settings, url); }, scheme, host);
}

std::optional<proxy::Endpoint> userProxyFor(proxy::Scheme scheme, const std::string& host, std::uint16_t port,
                                            std::stop_token st, std::chrono::steady_clock::time_point until) {
    const ProxyCalls& calls = systemProxyCalls();
    // The settings are read afresh for every dial (the user may have just changed them); only
    // discovery's answer is kept, per network and per settings that lead to it.
    auto settings = readUserSettings(calls);
    if (!settings) return std::nullopt;
    const std::wstring url = targetUrl(scheme, host, port);
    const std::string key = std::string(settings->autoDetect ? "detect " : "") + settings->autoConfigUrl + " " +
                            win::utf8(url.c_str());
    bool cutShort = false;
    auto via = proxy::chooseProxy(
        *settings,
        [&] {
            auto a = proxy::keptDiscovery().answer(
                key, [&calls, s = *settings, url] { return askAutomatic(calls, s, url); }, st, until);
            cutShort = !a;
            return a ? *a : proxy::AutoAnswer{};
        },
        scheme, host);
    if (cutShort) return std::nullopt;
    return via;
}

}  // namespace vrel::net
