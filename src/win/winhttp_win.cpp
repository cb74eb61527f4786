#include "win/winhttp_win.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "win/sysdll.h"
#include "win/win32.h"

namespace vrel::win {

namespace {

SystemDll winhttp{L"winhttp.dll"};
SystemProc<decltype(::WinHttpOpen)> pWinHttpOpen{winhttp, "WinHttpOpen"};
SystemProc<decltype(::WinHttpCloseHandle)> pWinHttpCloseHandle{winhttp, "WinHttpCloseHandle"};
SystemProc<decltype(::WinHttpCrackUrl)> pWinHttpCrackUrl{winhttp, "WinHttpCrackUrl"};
SystemProc<decltype(::WinHttpConnect)> pWinHttpConnect{winhttp, "WinHttpConnect"};
SystemProc<decltype(::WinHttpOpenRequest)> pWinHttpOpenRequest{winhttp, "WinHttpOpenRequest"};
SystemProc<decltype(::WinHttpSetOption)> pWinHttpSetOption{winhttp, "WinHttpSetOption"};
SystemProc<decltype(::WinHttpSetStatusCallback)> pWinHttpSetStatusCallback{
    winhttp, "WinHttpSetStatusCallback"};
SystemProc<decltype(::WinHttpSendRequest)> pWinHttpSendRequest{winhttp, "WinHttpSendRequest"};
SystemProc<decltype(::WinHttpReceiveResponse)> pWinHttpReceiveResponse{winhttp,
                                                                       "WinHttpReceiveResponse"};
SystemProc<decltype(::WinHttpQueryHeaders)> pWinHttpQueryHeaders{winhttp, "WinHttpQueryHeaders"};
SystemProc<decltype(::WinHttpReadData)> pWinHttpReadData{winhttp, "WinHttpReadData"};

// Every entry point, bound up front so the exchange itself cannot fail half-way for want of one.
bool bindAll() {
    return pWinHttpOpen.get() && pWinHttpCloseHandle.get() && pWinHttpCrackUrl.get() &&
           pWinHttpConnect.get() && pWinHttpOpenRequest.get() && pWinHttpSetOption.get() &&
           pWinHttpSetStatusCallback.get() && pWinHttpSendRequest.get() &&
           pWinHttpReceiveResponse.get() && pWinHttpQueryHeaders.get() && pWinHttpReadData.get();
}

void closeInternet(HINTERNET h) { pWinHttpCloseHandle.get().value(h); }
using unique_hinternet = unique_handle<HINTERNET, closeInternet>;

// What the status callback reports for the one request of an exchange. Lives on the caller's stack
// until the request handle's closing has been reported.
struct Exchange {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;     // the pending operation completed
    DWORD bytes = 0;       // of a completed read
    bool failed = false;   // the pending operation failed
    DWORD error = 0;       // its WinHTTP error
    bool closed = false;   // the request handle is gone: no more callbacks for it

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
    std::lock_guard lock(x->m);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        x->done = true;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->done = true;
        x->bytes = length;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        x->failed = true;
        x->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        x->closed = true;
        break;
    default:
        return;
    }
    // Notified under the lock: once `closed` is seen the waiter may return and free `x`.
    x->cv.notify_all();
}

HINTERNET openSession() {
    auto open = pWinHttpOpen.get().value;
    // Automatic proxy needs Windows 8.1; Wine refuses it, where the default proxy serves.
    HINTERNET h = open(L"vrel-agent/0.1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!h) {
        h = open(L"vrel-agent/0.1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    return h;
}

}  // namespace

HttpReply winhttpPostJSON(const std::string& url, std::string_view body, Deadline deadline,
                          std::size_t maxBody) {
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
    if (!pWinHttpCrackUrl.get().value(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        reply.err = Error("unusable address");
        return reply;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    unique_hinternet session(openSession());
    if (!session) {
        reply.err = Error("cannot open an HTTP session");
        return reply;
    }
    pWinHttpSetStatusCallback.get().value(
        session.get(), onStatus,
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
    unique_hinternet connection(pWinHttpConnect.get().value(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
        reply.err = Error("cannot connect");
        return reply;
    }
    HINTERNET request = pWinHttpOpenRequest.get().value(
        connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request) {
        reply.err = Error("cannot open the request");
        return reply;
    }

    Exchange x;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&x);
    bool haveContext = pWinHttpSetOption.get().value(request, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                                                     sizeof context);
    // Closes the request and waits until WinHTTP has let go of `x` and of `body`.
    auto finish = [&] {
        pWinHttpCloseHandle.get().value(request);
        if (haveContext) {
            std::unique_lock lock(x.m);
            x.cv.wait(lock, [&] { return x.closed; });
        }
    };
    if (!haveContext) {
        finish();
        reply.err = Error("cannot set the request context");
        return reply;
    }

    x.begin();
    static const wchar_t contentType[] = L"Content-Type: application/json";
    if (!pWinHttpSendRequest.get().value(request, contentType, static_cast<DWORD>(-1),
                                         const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                                         static_cast<DWORD>(body.size()), context)) {
        reply.err = Error("send request: error " + std::to_string(::GetLastError()));
        finish();
        return reply;
    }
    if (!x.wait(deadline)) {
        reply.err = x.why("send request");
        finish();
        return reply;
    }
    x.begin();
    if (!pWinHttpReceiveResponse.get().value(request, nullptr) || !x.wait(deadline)) {
        reply.err = x.why("receive response");
        finish();
        return reply;
    }
    DWORD status = 0, size = sizeof status;
    if (!pWinHttpQueryHeaders.get().value(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                          WINHTTP_NO_HEADER_INDEX)) {
        finish();
        reply.err = Error("no status");
        return reply;
    }
    reply.status = static_cast<int>(status);

    // The body until its end, the byte limit, a failure or the deadline; what came counts.
    std::vector<char> buf(8192);
    while (reply.body.size() < maxBody) {
        DWORD want = static_cast<DWORD>(std::min(buf.size(), maxBody - reply.body.size()));
        x.begin();
        if (!pWinHttpReadData.get().value(request, buf.data(), want, nullptr) || !x.wait(deadline)) break;
        DWORD got;
        {
            std::lock_guard lock(x.m);
            got = x.bytes;
        }
        if (got == 0) break;
        reply.body.append(buf.data(), got);
    }
    finish();
    return reply;
}

}  // namespace vrel::win
