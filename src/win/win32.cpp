#include "win/win32.h"

#include <forward_list>
#include <mutex>
#include <string>

namespace vrel::win {

const wchar_t* registerClass(std::string_view name, WNDPROC proc, HBRUSH background) {
    // Class names must outlive every window of the class; there are two per process.
    static std::mutex namesLock;
    static std::forward_list<std::wstring> names;
    const wchar_t* className;
    {
        std::lock_guard g(namesLock);
        className = names.emplace_front(utf16(name)).c_str();
    }
    wndClassEx wc{};
    wc.cbSize = sizeof(wndClassEx);
    wc.lpfnWndProc = proc;
    wc.hInstance = pGetModuleHandleW(nullptr);
    wc.hCursor = pLoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = background;
    wc.lpszClassName = className;
    pRegisterClassExW(&wc);
    return className;
}

void messageLoop(HWND dialog) {
    winMsg m{};
    // GetMessage returns 0 for WM_QUIT and -1 on an error; both end the loop.
    while (static_cast<int>(pGetMessageW(&m, nullptr, 0, 0)) > 0) {
        // A message the dialog has handled, such as Tab, must not be dispatched a second time.
        if (dialog && pIsDialogMessageW(dialog, &m)) continue;
        pTranslateMessage(&m);
        pDispatchMessageW(&m);
    }
}

// Has to run before the first window is created.
void makeDpiAware() { pSetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); }

double dpiScale(HWND hwnd) { return scaleOfDpi(pGetDpiForWindow(hwnd)); }

// Reuses the buffer while the size is unchanged. Null for an empty size or a failed allocation,
// with the old buffer already gone.
HDC BackBuffer::prepare(HDC target, int w, int h) {
    if (dc_ && w == w_ && h == h_) return dc_;
    release();
    if (w <= 0 || h <= 0) return nullptr;
    dc_ = pCreateCompatibleDC(target);
    // Made from `target`, because a new memory DC holds a monochrome bitmap and would yield
    // another.
    bitmap_ = dc_ ? pCreateCompatibleBitmap(target, w, h) : nullptr;
    if (!bitmap_) {
        release();
        return nullptr;
    }
    previous_ = pSelectObject(dc_, bitmap_);
    // Changes with each new bitmap, whose contents must be drawn from scratch.
    ++generation_;
    w_ = w;
    h_ = h;
    return dc_;
}

void BackBuffer::copyTo(HDC target) const { pBitBlt(target, 0, 0, w_, h_, dc_, 0, 0, SRCCOPY); }

void BackBuffer::release() {
    // A bitmap still selected into a DC cannot be deleted, so the original goes back first.
    if (dc_ && previous_) pSelectObject(dc_, previous_);
    if (bitmap_) pDeleteObject(bitmap_);
    if (dc_) pDeleteDC(dc_);
    dc_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    w_ = h_ = 0;
}

HFONT font(int size, int weight) {
    return pCreateFontW(-size, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI");
}

}  // namespace vrel::win
