// Helpers shared by the Windows-layer tests: stand-ins for bound entry points, bounded waits for
// state that another thread or the window system reaches, and screen reads.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "win/win32.h"

namespace vrel::win::test {

// Puts a stand-in in place of an entry point for the life of the object.
template <class P>
class Stub {
public:
    Stub(P& p, typename P::Fn f) : p_(p), old_(p.replace(f)) {}
    ~Stub() { p_.replace(old_); }
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

private:
    P& p_;
    typename P::Fn old_;
};

// Waits until `pred` holds or `limit` passes; the window system offers nothing to wait on for
// another thread's or process's window state, so this looks every 20 ms.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits, bounded, until the thread that owns `h` has taken off its queue a message posted to `h`
// now. Whatever was sent or posted to that thread before has been handled by then, or is being
// handled in a loop of its own (a menu's, a dialog's) that took the marker too: a check for
// "nothing more happens" waits for this instead of a time budget.
inline bool queueTurned(HWND h, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    static const UINT marker = ::RegisterWindowMessageW(L"vrel test queue marker");
    static HANDLE seen = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    static std::atomic<HWND> target{nullptr};  // read by the hook on the watched thread
    const DWORD thread = ::GetWindowThreadProcessId(h, nullptr);
    if (!thread || !marker || !seen) return false;
    target = h;
    ::ResetEvent(seen);
    // A thread hook of this process needs no module; it runs on the watched thread.
    HHOOK hook = ::SetWindowsHookExW(
        WH_GETMESSAGE,
        [](int code, WPARAM wp, LPARAM lp) -> LRESULT {
            const auto* m = reinterpret_cast<const MSG*>(lp);
            if (code == HC_ACTION && wp == PM_REMOVE && m->message == marker && m->hwnd == target) {
                ::SetEvent(seen);
            }
            return ::CallNextHookEx(nullptr, code, wp, lp);
        },
        nullptr, thread);
    if (!hook) return false;
    const bool turned = ::PostMessageW(h, marker, 0, 0) &&
                        ::WaitForSingleObject(seen, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::UnhookWindowsHookEx(hook);
    return turned;
}

// What the screen shows at (x, y), as 0x00BBGGRR.
inline COLORREF screenPixel(int x, int y) {
    HDC dc = ::GetDC(nullptr);
    const COLORREF c = ::GetPixel(dc, x, y);
    ::ReleaseDC(nullptr, dc);
    return c;
}

inline RECT windowRect(HWND h) {
    RECT r{};
    ::GetWindowRect(h, &r);
    return r;
}

inline std::wstring windowText(HWND h) {
    wchar_t buf[512] = {};
    ::GetWindowTextW(h, buf, 512);
    return buf;
}

}  // namespace vrel::win::test
