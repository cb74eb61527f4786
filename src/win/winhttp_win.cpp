#include "win/winhttp_win.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/sysdll_win.h"
#include "base/utf16_win.h"
#include "net/proxy_win.h"
#include "win/win32.h"

namespace vrel::win {

namespace {

VREL_ENTRY(winhttp, WinHttpOpen, optional);
VREL_ENTRY(winhttp, WinHttpCrackUrl, optional);
VREL_ENTRY(winhttp, WinHttpConnect, optional);
VREL_ENTRY(winhttp, WinHttpOpenRequest, optional);
VREL_ENTRY(winhttp, WinHttpSetOption, optional);
VREL_ENTRY(winhttp, WinHttpSetStatusCallback, optional);
VREL_ENTRY(winhttp, WinHttpSendRequest, optional);
VREL_ENTRY(winhttp, WinHttpReceiveResponse, optional);
VREL_ENTRY(winhttp, WinHttpQueryHeaders, optional);
VREL_ENTRY(winhttp, WinHttpReadData, optional);

// Every entry point, bound up front so the exchange itself cannot fail half-way for want of one.
bool bindAll() {
    return !pWinHttpOpen.bind() && !pWinHttpCloseHandle.bind() && !pWinHttpCrackUrl.bind() && !pWinHttpConnect.bind() &&
           !pWinHttpOpenRequest.bind() && !pWinHttpSetOption.bind() && !pWinHttpSetStatusCallback.bind() &&
           !pWinHttpSendRequest.bind() && !pWinHttpReceiveResponse.bind() && !pWinHttpQueryHeaders.bind() &&
           !pWinHttpReadData.bind();
}


// What the status callback reports for the one request of an exchange, with everything WinHTTP
// may still touch (the request body, the read buffer). Two owners: the caller, and WinHTTP until
// the request handle's closing is reported. Wine reports that closing only once a pending receive
// ends, which a silent server can put off indefinitely; the caller then leaves without it.
struct Exchange {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;    // the pending operation completed
    DWORD bytes = 0;      // of a completed read
    bool failed = false;  // the pending operation failed
    DWORD error = 0;      // its WinHTTP error
    bool closed = false;  // the request handle is gone: no more callbacks for it
    std::atomic<int> owners{2};
    std::string body;
    std::vector<char> buf = std::vector<char>(8192);

    void release() {
        if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    void begin() {
        std::lock_guard lock(m);
        done = failed = false;
        bytes = 0;
    }
    // True when the operation completed in time.
    bool wait(Deadline deadline) {
        std::unique_lock lock(m);
        cv.wait_until(lock, deadline, [&] { return done || failed; });
        return done && !failed;
    }
    // Why the last operation did not complete.
    Error why(const char* what) {
        std::lock_guard lock(m);
        if (failed) return Error(std::string(what) + ": WinHTTP error " + std::to_string(error));
        if (!done) return Error(std::string(what) + ": time limit reached");
        return Error(std::string(what) + ": failed");
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (context == 0) return;  // the session and connection handles carry none
    auto* x = reinterpret_cast<Exchange*>(context);
    {
        std::lock_guard lock(x->m);
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: x->done = true; break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                x->done = true;
                x->bytes = length;
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                x->failed = true;
                x->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
                break;
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: x->closed = true; break;
            default: return;
        }
        x->cv.notify_all();
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) x->release();
}

// How long to wait past the deadline for WinHTTP to report the closed request.
constexpr auto closeGrace = std::chrono::milliseconds(500);

// The proxy the user's settings give for this address, found as the WebSocket dial finds it, so
// that pairing and the link always take the same way (Wine accepts the automatic proxy mode but
// ignores the user's settings in it). With none, the automatic mode, which needs Windows 8.1, or
// else the default proxy. Discovery (WPAD can be slow) counts against the exchange's deadline.
HINTERNET openSession(const URL_COMPONENTS& parts, const std::wstring& host, Deadline deadline) {
    auto via = net::userProxyFor(parts.nScheme == INTERNET_SCHEME_HTTPS ? proxy::Scheme::https : proxy::Scheme::http,
                                 utf8(host), parts.nPort, {}, deadline);
    if (via) {
        const std::wstring name = utf16(via->text());
        return pWinHttpOpen(L"vrel-agent/0.1.0", WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), WINHTTP_NO_PROXY_BYPASS,
                            WINHTTP_FLAG_ASYNC);
    }
    HINTERNET h = pWinHttpOpen(L"vrel-agent/0.1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (h) return h;
    return pWinHttpOpen(L"vrel-agent/0.1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

}  // namespace

HttpReply winhttpPostJSON(const std::string& url, std::string_view body, Deadline deadline, BodyLimits limits) {
    HttpReply reply;
    if (!bindAll()) {
        reply.err = Error("winhttp.dll is not available");
        return reply;
    }
    const std::wstring wurl = utf16(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!pWinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        reply.err = Error("unusable address");
        return reply;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    unique_hinternet session(openSession(parts, host, deadline));
    if (!session) {
        reply.err = Error("cannot open an HTTP session");
        return reply;
    }
    pWinHttpSetStatusCallback(session.get(), onStatus,
                              WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
    unique_hinternet connection(pWinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
        reply.err = Error("cannot connect");
        return reply;
    }
    HINTERNET request = pWinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request) {
        reply.err = Error("cannot open the request");
        return reply;
    }

    Exchange* x = new Exchange;
    x->body.assign(body);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x);
    if (!pWinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        pWinHttpCloseHandle(request);
        x->release();  // WinHTTP never had it
        x->release();
        reply.err = Error("cannot set the request context");
        return reply;
    }
    // Closes the request and gives WinHTTP a moment to let go before the caller's share is dropped.
    auto finish = [&] {
        pWinHttpCloseHandle(request);
        {
            std::unique_lock lock(x->m);
            x->cv.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now()) + closeGrace,
                             [&] { return x->closed; });
        }
        x->release();
    };

    x->begin();
    static const wchar_t contentType[] = L"Content-Type: application/json";
    if (!pWinHttpSendRequest(request, contentType, static_cast<DWORD>(-1), x->body.data(),
                             static_cast<DWORD>(x->body.size()), static_cast<DWORD>(x->body.size()), context)) {
        reply.err = Error("send request: error " + std::to_string(pGetLastError()));
        finish();
        return reply;
    }
    if (!x->wait(deadline)) {
        reply.err = x->why("send request");
        finish();
        return reply;
    }
    x->begin();
    if (!pWinHttpReceiveResponse(request, nullptr) || !x->wait(deadline)) {
        reply.err = x->why("receive response");
        finish();
        return reply;
    }
    DWORD status = 0, size = sizeof status;
    if (!pWinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        reply.err = Error("no status");
        finish();
        return reply;
    }
    reply.status = static_cast<int>(status);

    // The body until its end, the byte limit, a failure or the deadline; what came counts. A read
    // never asks for more than the limit leaves, so none waits for bytes past it.
    const std::size_t maxBody = limits.forStatus(reply.status);
    while (reply.body.size() < maxBody) {
        DWORD want = static_cast<DWORD>(std::min(x->buf.size(), maxBody - reply.body.size()));
        x->begin();
        if (!pWinHttpReadData(request, x->buf.data(), want, nullptr) || !x->wait(deadline)) break;
        std::lock_guard lock(x->m);
        if (x->bytes == 0) break;
        reply.body.append(x->buf.data(), x->bytes);
    }
    finish();
    return reply;
}

}  // namespace vrel::win
