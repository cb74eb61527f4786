#include "win/win32.h"

#include <forward_list>
#include <mutex>
#include <string>

#include "core/log.h"

namespace vrel::win {

namespace {

std::string narrow(const wchar_t* w) { return utf8(w ? std::wstring_view(w) : std::wstring_view()); }

}  // namespace

HMODULE Dll::load() {
    std::lock_guard g(lock_);
    HMODULE m = module_.load(std::memory_order_acquire);
    if (!m) {
        m = ::LoadLibraryExW(file_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!m) bindFailed(file_, nullptr);
        module_.store(m, std::memory_order_release);
    }
    return m;
}

// The log line is the one report that works whichever DLL is missing: a message box would need
// user32, which may be the DLL that failed. The exit code says which kind of failure it was.
void bindFailed(const wchar_t* dll, const char* entry) {
    if (entry) {
        logLine("win32: entry point " + std::string(entry) + " not found in " + narrow(dll));
        ::ExitProcess(ERROR_PROC_NOT_FOUND);
    }
    logLine("win32: cannot load " + narrow(dll) + " from the system directory");
    ::ExitProcess(ERROR_MOD_NOT_FOUND);
}

FARPROC detail::lookup(Dll& dll, const char* entry) {
    FARPROC f = ::GetProcAddress(dll.module(), entry);
    if (!f) bindFailed(dll.file(), entry);
    return f;
}

std::wstring utf16(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    auto put = [&](char32_t c) {
        if (c == 0) return;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            put(b);
            ++i;
            continue;
        }
        int len = 0;
        char32_t c = 0, min = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, c = b & 0x07, min = 0x10000;
        } else {
            put(0xFFFD);
            ++i;
            continue;
        }
        // A truncated or broken sequence yields one U+FFFD for its maximal valid prefix.
        int got = 1;
        while (got < len && i + got < s.size() &&
               (static_cast<unsigned char>(s[i + got]) & 0xC0) == 0x80) {
            c = (c << 6) | (static_cast<unsigned char>(s[i + got]) & 0x3F);
            ++got;
        }
        if (got < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            put(0xFFFD);
            i += got;
            continue;
        }
        put(c);
        i += len;
    }
    return out;
}

std::string utf8(std::wstring_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = static_cast<char16_t>(s[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(s[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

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
    while (static_cast<int>(pGetMessageW(&m, nullptr, 0, 0)) > 0) {
        if (dialog && pIsDialogMessageW(dialog, &m)) continue;
        pTranslateMessage(&m);
        pDispatchMessageW(&m);
    }
}

void makeDpiAware() { pSetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); }

double dpiScale(HWND hwnd) { return scaleOfDpi(pGetDpiForWindow(hwnd)); }

HDC BackBuffer::prepare(HDC target, int w, int h) {
    if (dc_ && w == w_ && h == h_) return dc_;
    release();
    if (w <= 0 || h <= 0) return nullptr;
    dc_ = pCreateCompatibleDC(target);
    bitmap_ = dc_ ? pCreateCompatibleBitmap(target, w, h) : nullptr;
    if (!bitmap_) {
        release();
        return nullptr;
    }
    previous_ = pSelectObject(dc_, bitmap_);
    ++generation_;
    w_ = w;
    h_ = h;
    return dc_;
}

void BackBuffer::copyTo(HDC target) const { pBitBlt(target, 0, 0, w_, h_, dc_, 0, 0, SRCCOPY); }

void BackBuffer::release() {
    if (dc_ && previous_) pSelectObject(dc_, previous_);
    if (bitmap_) pDeleteObject(bitmap_);
    if (dc_) pDeleteDC(dc_);
    dc_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    w_ = h_ = 0;
}

HFONT font(int size, int weight) {
    return pCreateFontW(-size, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0,
                        L"Segoe UI");
}

}  // namespace vrel::win
