// The windows' part of the Win32 call table: the entry points of user32, gdi32, winmm and shell32
// that the overlay, the pairing window and the tray call, the records and constants they use, and
// the small routines the overlay and the pairing window share. The binder and the system services'
// entry points are the base layer's (base/sysdll_win.h, base/calls_win.h).
//
// Entry points are typed: `pCreateWindowExW(...)` is checked against the SDK's own declaration, and
// after its first call it costs one atomic load, no lock and no lookup. Nothing here is a static
// import of the DLL it names, so winmm.dll never appears in the executable's import table.
#pragma once

#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/calls_win.h"
#include "base/handle_win.h"
#include "base/sysdll_win.h"
#include "base/utf16_win.h"

namespace vrel::win {

// ---- Lazily bound procedures ------------------------------------------------------------------
// The DLL objects and the binder are the base layer's; these are the entry points of the windows.

#define VREL_PROC(dll, name) inline constinit VREL_ENTRY(dll, name, required)
VREL_PROC(user32, RegisterClassExW);
VREL_PROC(user32, CreateWindowExW);
VREL_PROC(user32, DefWindowProcW);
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
VREL_PROC(user32, RegisterWindowMessageW);
VREL_PROC(user32, FindWindowW);
VREL_PROC(user32, GetWindowThreadProcessId);
VREL_PROC(user32, CreatePopupMenu);
VREL_PROC(user32, AppendMenuW);
VREL_PROC(user32, ModifyMenuW);
VREL_PROC(user32, TrackPopupMenu);
VREL_PROC(user32, EndMenu);
VREL_PROC(user32, LoadImageW);
VREL_PROC(user32, CreateIconFromResourceEx);
VREL_PROC(shell32, Shell_NotifyIconW);
VREL_PROC(gdi32, CreateSolidBrush);
VREL_PROC(gdi32, CreateFontW);
VREL_PROC(gdi32, CreateRoundRectRgn);
VREL_PROC(gdi32, SelectObject);
VREL_PROC(gdi32, CreateCompatibleDC);
VREL_PROC(gdi32, CreateCompatibleBitmap);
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

inline constexpr DWORD wsPopup = WS_POPUP;
inline constexpr DWORD wsChild = WS_CHILD;
inline constexpr DWORD wsVisible = WS_VISIBLE;
inline constexpr DWORD wsCaption = WS_CAPTION;
inline constexpr DWORD wsSysMenu = WS_SYSMENU;
inline constexpr DWORD wsBorder = WS_BORDER;
inline constexpr DWORD wsTabStop = WS_TABSTOP;
inline constexpr DWORD wsExTopmost = WS_EX_TOPMOST;
inline constexpr DWORD wsExToolWin = WS_EX_TOOLWINDOW;
inline constexpr DWORD wsExNoActive = WS_EX_NOACTIVATE;
inline constexpr DWORD wsExLayered = WS_EX_LAYERED;
inline constexpr DWORD wsExTransp = WS_EX_TRANSPARENT;
inline constexpr DWORD esCenter = ES_CENTER;
inline constexpr DWORD esNumber = ES_NUMBER;
inline constexpr DWORD bsDefPush = BS_DEFPUSHBUTTON;
inline constexpr DWORD ssNoPrefix = SS_NOPREFIX;
inline constexpr int gwlExStyle = GWL_EXSTYLE;
inline constexpr DWORD lwaAlpha = LWA_ALPHA;
inline constexpr int swHide = SW_HIDE;
inline constexpr int swShow = SW_SHOW;
inline constexpr UINT swpNoSize = SWP_NOSIZE;
inline constexpr UINT swpNoMove = SWP_NOMOVE;
inline constexpr UINT swpNoZOrder = SWP_NOZORDER;
inline constexpr UINT swpNoActivate = SWP_NOACTIVATE;
inline constexpr UINT swpShowWindow = SWP_SHOWWINDOW;
inline constexpr int smCxScreen = SM_CXSCREEN;
inline constexpr int smCyScreen = SM_CYSCREEN;
inline constexpr UINT gwHwndPrev = GW_HWNDPREV;
inline constexpr UINT wmDestroy = WM_DESTROY;
inline constexpr UINT wmSize = WM_SIZE;
inline constexpr UINT wmPaint = WM_PAINT;
inline constexpr UINT wmClose = WM_CLOSE;
inline constexpr UINT wmEraseBkgnd = WM_ERASEBKGND;
inline constexpr UINT wmSysColorChange = WM_SYSCOLORCHANGE;
inline constexpr UINT wmSettingChange = WM_SETTINGCHANGE;
inline constexpr UINT wmMouseActivate = WM_MOUSEACTIVATE;
inline constexpr UINT wmSetFont = WM_SETFONT;
inline constexpr UINT wmCommand = WM_COMMAND;
inline constexpr UINT wmTimer = WM_TIMER;
inline constexpr UINT wmLButtonUp = WM_LBUTTONUP;
inline constexpr UINT wmDpiChanged = WM_DPICHANGED;
inline constexpr UINT wmThemeChanged = WM_THEMECHANGED;
inline constexpr UINT wmApp = WM_APP;
inline constexpr UINT emLimitText = EM_LIMITTEXT;
inline constexpr UINT emSetSel = EM_SETSEL;
inline constexpr LRESULT maNoActivate = MA_NOACTIVATE;
inline constexpr int idOK = IDOK;
inline constexpr UINT dtCenter = DT_CENTER;
inline constexpr UINT dtVCenter = DT_VCENTER;
inline constexpr UINT dtWordBreak = DT_WORDBREAK;
inline constexpr UINT dtSingleLine = DT_SINGLELINE;
inline constexpr UINT dtExpandTabs = DT_EXPANDTABS;
inline constexpr UINT dtCalcRect = DT_CALCRECT;
inline constexpr UINT dtNoPrefix = DT_NOPREFIX;
inline constexpr UINT dtEndEllips = DT_END_ELLIPSIS;
inline constexpr DWORD sndAsync = SND_ASYNC;
inline constexpr DWORD sndMemory = SND_MEMORY;
inline const HWND hwndTopmost = HWND_TOPMOST;

// ---- Texts --------------------------------------------------------------------------------------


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
// The manifest declares the same awareness, so on Windows the call finds it set and fails with
// ERROR_ACCESS_DENIED; its result is not looked at.
void makeDpiAware();
// The factor for lengths designed at 96 dpi on the monitor `hwnd` is on; 1.0 when unknown.
double dpiScale(HWND hwnd);
// The factor for `dpi`; 1.0 when it is zero, as GetDpiForWindow answers for a handle that is no window.
inline double scaleOfDpi(UINT dpi) { return dpi == 0 ? 1.0 : dpi / 96.0; }
// A 96-dpi design length scaled by `s`, truncated toward zero.
inline int scaled(int n, double s) { return static_cast<int>(n * s); }

// A "Segoe UI" font `size` pixels high; the caller owns it.
HFONT font(int size, int weight);

// ---- Owners of GDI objects and paint/select scopes ----------------------------------------------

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
