// The Win32 call layer: system DLLs loaded from System32 at first use, entry points bound by name at
// their first call, the records and constants the windows use, and the small routines the overlay
// and the pairing window share.
//
// Entry points are typed: `pCreateWindowExW(...)` is checked against the SDK's own declaration, and
// after its first call it costs one atomic load, no lock and no lookup. Nothing here is a static
// import of the DLL it names, so winmm.dll never appears in the executable's import table.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/handle_win.h"
#ifdef VREL_CONTRACT
#include "contract/contract_win.h"
#endif

namespace vrel::win {

// ---- Lazily loaded DLLs and lazily bound procedures --------------------------------------------

// A lock that needs no dynamic initialisation (MinGW's std::mutex has no constexpr constructor), so
// the table below is constant-initialised and usable from any other static initialiser.
class SlimLock {
public:
    constexpr SlimLock() = default;
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;
    void lock() { ::AcquireSRWLockExclusive(&l_); }
    void unlock() { ::ReleaseSRWLockExclusive(&l_); }

private:
    SRWLOCK l_ = SRWLOCK_INIT;
};

// One system DLL, loaded from System32 only (never the ordinary search path) at the first call of
// any of its procedures, and kept until the process ends.
class Dll {
public:
    constexpr explicit Dll(const wchar_t* file) : file_(file) {}
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;

    const wchar_t* file() const { return file_; }
    bool loaded() const { return module_.load(std::memory_order_acquire) != nullptr; }
    // The module handle; loads the DLL first if needed. Failing to load it ends the process.
    HMODULE module() {
        HMODULE m = module_.load(std::memory_order_acquire);
        return m ? m : load();
    }

private:
    HMODULE load();

    const wchar_t* file_;
    std::atomic<HMODULE> module_{nullptr};
    SlimLock lock_;
};

// Ends the process after reporting that `what` could not be bound (a DLL or an entry point).
[[noreturn]] void bindFailed(const wchar_t* dll, const char* entry);

namespace detail {
// GetProcAddress on the DLL's module, ending the process when the entry point is missing.
FARPROC lookup(Dll& dll, const char* entry);
}  // namespace detail

template <class Fn>
class Proc;

// One entry point: its name, its DLL and, once bound, its address. `Fn` is the SDK's own pointer
// type, e.g. decltype(&::CreateWindowExW), so call sites are checked by the compiler.
template <class R, class... A>
class Proc<R (*)(A...)> {
public:
    using Fn = R (*)(A...);

    constexpr Proc(Dll& dll, const char* entry) : dll_(&dll), entry_(entry) {}
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    R operator()(A... args) {
#ifdef VREL_CONTRACT
        return contract::through(entry_, address(), args...);
#else
        return address()(args...);
#endif
    }

    Fn address() {
        Fn f = fn_.load(std::memory_order_acquire);
        return f ? f : bind();
    }
    bool bound() const { return fn_.load(std::memory_order_acquire) != nullptr; }
    const char* entry() const { return entry_; }
    Dll& dll() const { return *dll_; }

    // Tests put a stand-in in place of the system's entry point; the previous one is returned so
    // it can be put back. Never used by the agent itself.
    Fn replace(Fn f) {
        std::lock_guard g(lock_);
        return fn_.exchange(f, std::memory_order_acq_rel);
    }

private:
    Fn bind() {
        std::lock_guard g(lock_);
        Fn f = fn_.load(std::memory_order_acquire);
        if (!f) {
            f = reinterpret_cast<Fn>(reinterpret_cast<void*>(detail::lookup(*dll_, entry_)));
            fn_.store(f, std::memory_order_release);
        }
        return f;
    }

    Dll* dll_;
    const char* entry_;
    std::atomic<Fn> fn_{nullptr};
    SlimLock lock_;
};

template <class Fn>
Proc(Dll&, const char*) -> Proc<Fn>;

// Invokes a bound procedure and yields only its return value; the thread's last-error value is
// never looked at.
template <class P, class... A>
decltype(auto) call(P& p, A&&... args) {
    return p(std::forward<A>(args)...);
}

inline constinit Dll user32{L"user32.dll"};
inline constinit Dll gdi32{L"gdi32.dll"};
inline constinit Dll winmm{L"winmm.dll"};
inline constinit Dll kernel32{L"kernel32.dll"};

#define VREL_PROC(dll, name) inline constinit Proc<decltype(&::name)> p##name{dll, #name}
VREL_PROC(user32, RegisterClassExW);
VREL_PROC(user32, CreateWindowExW);
VREL_PROC(user32, DefWindowProcW);
VREL_PROC(user32, DestroyWindow);
VREL_PROC(user32, GetMessageW);
VREL_PROC(user32, TranslateMessage);
VREL_PROC(user32, DispatchMessageW);
VREL_PROC(user32, IsDialogMessageW);
VREL_PROC(user32, PostMessageW);
VREL_PROC(user32, SendMessageW);
VREL_PROC(user32, PostQuitMessage);
VREL_PROC(user32, ShowWindow);
VREL_PROC(user32, SetWindowPos);
VREL_PROC(user32, GetWindow);
VREL_PROC(user32, SetLayeredWindowAttributes);
VREL_PROC(user32, GetWindowLongPtrW);
VREL_PROC(user32, SetWindowLongPtrW);
VREL_PROC(user32, SetWindowRgn);
VREL_PROC(user32, BeginPaint);
VREL_PROC(user32, EndPaint);
VREL_PROC(user32, FillRect);
VREL_PROC(user32, DrawTextW);
VREL_PROC(user32, GetDC);
VREL_PROC(user32, ReleaseDC);
VREL_PROC(user32, InvalidateRect);
VREL_PROC(user32, GetClientRect);
VREL_PROC(user32, SetTimer);
VREL_PROC(user32, KillTimer);
VREL_PROC(user32, GetSystemMetrics);
VREL_PROC(user32, GetDpiForWindow);
VREL_PROC(user32, GetSystemMetricsForDpi);
VREL_PROC(user32, LoadCursorW);
VREL_PROC(user32, SetFocus);
VREL_PROC(user32, SetForegroundWindow);
VREL_PROC(user32, AllowSetForegroundWindow);
VREL_PROC(user32, GetWindowTextW);
VREL_PROC(user32, SetWindowTextW);
VREL_PROC(user32, SetProcessDpiAwarenessContext);
VREL_PROC(user32, CallWindowProcW);
VREL_PROC(user32, OpenClipboard);
VREL_PROC(user32, GetClipboardData);
VREL_PROC(user32, CloseClipboard);
VREL_PROC(user32, SystemParametersInfoW);
VREL_PROC(user32, GetSysColor);
VREL_PROC(user32, NotifyWinEvent);
VREL_PROC(gdi32, CreateSolidBrush);
VREL_PROC(gdi32, CreateFontW);
VREL_PROC(gdi32, CreateRoundRectRgn);
VREL_PROC(gdi32, SelectObject);
VREL_PROC(gdi32, DeleteObject);
VREL_PROC(gdi32, CreateCompatibleDC);
VREL_PROC(gdi32, CreateCompatibleBitmap);
VREL_PROC(gdi32, DeleteDC);
VREL_PROC(gdi32, BitBlt);
VREL_PROC(gdi32, SetTextColor);
VREL_PROC(gdi32, SetBkMode);
VREL_PROC(gdi32, FrameRgn);
VREL_PROC(winmm, PlaySoundW);
VREL_PROC(kernel32, GetModuleHandleW);
VREL_PROC(kernel32, GlobalLock);
VREL_PROC(kernel32, GlobalUnlock);
#undef VREL_PROC

// ---- Records ------------------------------------------------------------------------------------

using Rect = RECT;
using paintStruct = PAINTSTRUCT;
using wndClassEx = WNDCLASSEXW;
using winMsg = MSG;
static_assert(sizeof(Rect) == 16);
static_assert(sizeof(paintStruct) == 72);
static_assert(sizeof(wndClassEx) == 80);
static_assert(sizeof(winMsg) == 48);

// ---- Constants ----------------------------------------------------------------------------------

inline constexpr DWORD wsPopup = 0x80000000;
inline constexpr DWORD wsChild = 0x40000000;
inline constexpr DWORD wsVisible = 0x10000000;
inline constexpr DWORD wsCaption = 0x00C00000;
inline constexpr DWORD wsSysMenu = 0x00080000;
inline constexpr DWORD wsBorder = 0x00800000;
inline constexpr DWORD wsTabStop = 0x00010000;
inline constexpr DWORD wsExTopmost = 0x8;
inline constexpr DWORD wsExToolWin = 0x80;
inline constexpr DWORD wsExNoActive = 0x08000000;
inline constexpr DWORD wsExLayered = 0x00080000;
inline constexpr DWORD wsExTransp = 0x20;
inline constexpr DWORD esCenter = 0x1;
inline constexpr DWORD esNumber = 0x2000;
inline constexpr DWORD bsDefPush = 0x1;
inline constexpr DWORD ssNoPrefix = 0x80;
inline constexpr int gwlExStyle = -20;
inline constexpr DWORD lwaAlpha = 2;
inline constexpr int swHide = 0;
inline constexpr int swShow = 5;
inline constexpr UINT swpNoSize = 0x1;
inline constexpr UINT swpNoMove = 0x2;
inline constexpr UINT swpNoZOrder = 0x4;
inline constexpr UINT swpNoActivate = 0x10;
inline constexpr UINT swpShowWindow = 0x40;
inline constexpr int smCxScreen = 0;
inline constexpr int smCyScreen = 1;
inline constexpr UINT gwHwndPrev = 3;
inline constexpr UINT wmDestroy = 2;
inline constexpr UINT wmSize = 5;
inline constexpr UINT wmPaint = 15;
inline constexpr UINT wmClose = 16;
inline constexpr UINT wmEraseBkgnd = 20;
inline constexpr UINT wmSysColorChange = 21;
inline constexpr UINT wmSettingChange = 26;
inline constexpr UINT wmMouseActivate = 33;
inline constexpr UINT wmSetFont = 48;
inline constexpr UINT wmCommand = 273;
inline constexpr UINT wmTimer = 275;
inline constexpr UINT wmLButtonUp = 514;
inline constexpr UINT wmDpiChanged = 0x02E0;
inline constexpr UINT wmThemeChanged = 0x031A;
inline constexpr UINT wmApp = 0x8000;
inline constexpr UINT emLimitText = 197;
inline constexpr UINT emSetSel = 177;
inline constexpr LRESULT maNoActivate = 3;
inline constexpr int idOK = 1;
inline constexpr UINT dtCenter = 0x1;
inline constexpr UINT dtVCenter = 0x4;
inline constexpr UINT dtWordBreak = 0x10;
inline constexpr UINT dtSingleLine = 0x20;
inline constexpr UINT dtExpandTabs = 0x40;
inline constexpr UINT dtCalcRect = 0x400;
inline constexpr UINT dtNoPrefix = 0x800;
inline constexpr UINT dtEndEllips = 0x8000;
inline constexpr DWORD sndAsync = 0x1;
inline constexpr DWORD sndMemory = 0x4;
inline const HWND hwndTopmost = reinterpret_cast<HWND>(~std::uintptr_t{0});

// ---- Texts --------------------------------------------------------------------------------------

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD. NUL characters are dropped: no text handed
// to the system may end early or carry a stray terminator (a timer message or a server reply can
// hold one).
std::wstring utf16(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::wstring_view s);

// A NUL-terminated UTF-16 copy of a UTF-8 text, alive until the end of the full expression that
// made it, so `pDrawTextW(hdc, str(s), ...)` is safe.
class str {
public:
    explicit str(std::string_view s) : w_(utf16(s)) {}
    operator const wchar_t*() const { return w_.c_str(); }
    const wchar_t* get() const { return w_.c_str(); }
    int size() const { return static_cast<int>(w_.size()); }

private:
    std::wstring w_;
};

// ---- Routines -----------------------------------------------------------------------------------

// Registers a window class (arrow cursor, `background` as its brush, no class styles) and returns
// its UTF-16 name, which lives for the rest of the process.
const wchar_t* registerClass(std::string_view name, WNDPROC proc, HBRUSH background = nullptr);

// Pumps the calling thread's messages until WM_QUIT or a GetMessageW failure. With `dialog` set,
// keyboard navigation in that window is handled as in a dialog box.
void messageLoop(HWND dialog);

// Makes the process per-monitor DPI aware (version 2). Called before any window or message box
// exists: a window made earlier keeps the awareness it was made with, and is stretched by the system.
void makeDpiAware();
// The factor for lengths designed at 96 dpi on the monitor `hwnd` is on; 1.0 when unknown.
double dpiScale(HWND hwnd);
// The factor for `dpi` as WM_DPICHANGED gives it (the low word of wParam); 1.0 when it is zero.
inline double scaleOfDpi(UINT dpi) { return dpi == 0 ? 1.0 : dpi / 96.0; }
// A 96-dpi design length scaled by `s`, truncated toward zero.
inline int scaled(int n, double s) { return static_cast<int>(n * s); }

// A "Segoe UI" font `size` pixels high; the caller owns it.
HFONT font(int size, int weight);

// ---- Owners of GDI objects and paint/select scopes ----------------------------------------------

inline void deleteGdi(HGDIOBJ o) { pDeleteObject(o); }
inline void deleteFont(HFONT f) { pDeleteObject(f); }
inline void deleteBrush(HBRUSH b) { pDeleteObject(b); }
using unique_font = unique_handle<HFONT, deleteFont>;
using unique_brush = unique_handle<HBRUSH, deleteBrush>;

// Selects an object into a device context and puts the previous one back when it ends.
class ScopedSelect {
public:
    ScopedSelect(HDC dc, HGDIOBJ o) : dc_(dc), old_(pSelectObject(dc, o)) {}
    ~ScopedSelect() { pSelectObject(dc_, old_); }
    ScopedSelect(const ScopedSelect&) = delete;
    ScopedSelect& operator=(const ScopedSelect&) = delete;

private:
    HDC dc_;
    HGDIOBJ old_;
};

// A bitmap of a window's client size with a memory DC selected on it, kept from one paint to the
// next and made anew when the size changes. A paint draws into it and copies it to the window with
// one BitBlt: one transfer to the display per paint, instead of one for every fill and text.
class BackBuffer {
public:
    BackBuffer() = default;
    ~BackBuffer() { release(); }
    BackBuffer(const BackBuffer&) = delete;
    BackBuffer& operator=(const BackBuffer&) = delete;

    // The memory DC for a `w` x `h` client area, compatible with `target`; null when the system
    // cannot make one, and the caller draws on `target` itself.
    HDC prepare(HDC target, int w, int h);
    // Copies the whole bitmap to `target` at its origin.
    void copyTo(HDC target) const;
    // Changes whenever a new bitmap is made: what an older one held is gone.
    std::uint64_t generation() const { return generation_; }

private:
    void release();

    std::uint64_t generation_ = 0;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;  // the DC's own bitmap, put back before the DC goes
    int w_ = 0, h_ = 0;
};

// BeginPaint on construction, EndPaint on every way out.
class PaintScope {
public:
    explicit PaintScope(HWND hwnd) : hwnd_(hwnd), ps_{}, dc_(pBeginPaint(hwnd, &ps_)) {}
    ~PaintScope() { pEndPaint(hwnd_, &ps_); }
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;

    HDC dc() const { return dc_; }

private:
    HWND hwnd_;
    paintStruct ps_;
    HDC dc_;
};

}  // namespace vrel::win
