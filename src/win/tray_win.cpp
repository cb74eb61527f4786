#include "win/tray_win.h"

#include <windowsx.h>

#include <cwchar>
#include <utility>

#include "core/log.h"
#include "win/win32.h"

namespace vrel::win {
namespace {

constexpr const wchar_t* trayClass = TrayWin::windowClass;
constexpr UINT_PTR retryTimer = 1;
constexpr UINT retryMillis = 1000;


std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Item ids in the popup menu are 1-based: TrackPopupMenu answers 0 for "nothing chosen".
UINT commandOf(std::size_t index) { return static_cast<UINT>(index + 1); }

}  // namespace

unique_hicon iconFromFile(const std::vector<std::uint8_t>& ico) {
    // The directory (6 bytes) and its first entry (16): image size at 14, offset at 18.
    if (ico.size() < 22 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0 || (ico[4] == 0 && ico[5] == 0)) {
        return {};
    }
    const std::uint32_t size = le32(&ico[14]), offset = le32(&ico[18]);
    if (offset > ico.size() || size > ico.size() - offset || size == 0) return {};
    return unique_hicon(pCreateIconFromResourceEx(const_cast<BYTE*>(ico.data() + offset), size, TRUE, 0x00030000, 0, 0,
                                                  LR_DEFAULTCOLOR));
}

TrayWin::TrayWin() = default;

TrayWin::~TrayWin() = default;

void TrayWin::setIcon(const std::vector<std::uint8_t>& ico) {
    {
        std::lock_guard g(m_);
        wanted_.icon = ico;
        ++wanted_.iconGeneration;
    }
    changed();
}

void TrayWin::setTooltip(std::string_view text) {
    {
        std::lock_guard g(m_);
        wanted_.tooltip = utf16(text);
    }
    changed();
}

MenuItem TrayWin::addItem(std::string_view title, std::string_view tooltip) {
    MenuItem item;
    {
        std::lock_guard g(m_);
        item.id = static_cast<int>(wanted_.items.size());
        wanted_.items.push_back({utf16(title), utf16(tooltip), false});
    }
    changed();
    return item;
}

void TrayWin::disable(MenuItem item) {
    {
        std::lock_guard g(m_);
        if (item.id < 0 || static_cast<std::size_t>(item.id) >= wanted_.items.size()) return;
        wanted_.items[item.id].disabled = true;
    }
    changed();
}

void TrayWin::setTitle(MenuItem item, std::string_view title) {
    {
        std::lock_guard g(m_);
        if (item.id < 0 || static_cast<std::size_t>(item.id) >= wanted_.items.size()) return;
        wanted_.items[item.id].title = utf16(title);
    }
    changed();
}

void TrayWin::setShown(MenuItem item, bool shown) {
    {
        std::lock_guard g(m_);
        if (item.id < 0 || static_cast<std::size_t>(item.id) >= wanted_.items.size()) return;
        wanted_.items[item.id].hidden = !shown;
    }
    // An open menu keeps its items; the change shows at the next opening.
    changed();
}

void TrayWin::onChoice(std::function<void(MenuItem)> handler) {
    std::lock_guard g(m_);
    onChoice_ = std::move(handler);
}

void TrayWin::quit() {
    {
        std::lock_guard g(m_);
        if (wanted_.quit) return;
        wanted_.quit = true;
    }
    if (HWND hwnd = hwnd_.load()) pPostMessageW(hwnd, msgQuit, 0, 0);
}

// One wake-up for any number of changes made before the window's thread gets to them.
void TrayWin::changed() {
    HWND hwnd = hwnd_.load();
    if (hwnd && !syncPosted_.exchange(true)) pPostMessageW(hwnd, msgSync, 0, 0);
}

void TrayWin::run(std::function<void()> ready) {
    ready_ = std::move(ready);
    taskbarCreated_ = pRegisterWindowMessageW(L"TaskbarCreated");
    HINSTANCE instance = pGetModuleHandleW(nullptr);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = trayClass;
    pRegisterClassExW(&wc);  // a second run in the same process finds it registered

    // A hidden top-level window, not a message-only one: only top-level windows hear the
    // "TaskbarCreated" broadcast when the shell restarts.
    HWND hwnd = pCreateWindowExW(0, trayClass, L"vrel", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!hwnd) {
        logLine("tray: cannot create its window: error " + std::to_string(pGetLastError()));
        return;
    }
    hwnd_.store(hwnd);
    if (listener_) listener_->opened(hwnd);

    bool quitEarly;
    {
        std::lock_guard g(m_);
        quitEarly = wanted_.quit;
    }
    if (quitEarly) {
        pPostMessageW(hwnd, msgQuit, 0, 0);
    } else if (!showIcon()) {
        // The shell is not ready yet, as at log-on: try again until it is.
        pSetTimer(hwnd, retryTimer, retryMillis, nullptr);
    }

    MSG m{};
    while (pGetMessageW(&m, nullptr, 0, 0) > 0) {
        pTranslateMessage(&m);
        pDispatchMessageW(&m);
    }
    hwnd_.store(nullptr);
    if (listener_) listener_->closed();
    if (readyThread_.joinable()) readyThread_.join();
}

LRESULT CALLBACK TrayWin::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        pSetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayWin*>(pGetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return pDefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
}

LRESULT TrayWin::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
        if (quitting()) return 0;
        // The shell's notification area was re-created and knows nothing of us.
        added_ = false;
        if (!showIcon()) pSetTimer(hwnd, retryTimer, retryMillis, nullptr);
        return 0;
    }
    if (LRESULT r = 0; listener_ && listener_->handle(msg, wp, lp, r)) return r;
    switch (msg) {
        case msgNotify:
            // NOTIFYICON_VERSION_4: the event in the low word of lParam, the anchor point in wParam.
            // One event per click: a right click ends in WM_CONTEXTMENU, a left one in NIN_SELECT.
            switch (LOWORD(lp)) {
                case WM_CONTEXTMENU:
                case NIN_SELECT:
                case NIN_KEYSELECT: openMenu(POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)}); break;
            }
            return 0;
        case msgSync:
            syncPosted_.store(false);
            sync();
            return 0;
        case msgQuit: leave(); return 0;
        case WM_CLOSE: onClose(); return 0;
        case WM_QUERYENDSESSION: return TRUE;
        case WM_ENDSESSION: onEndSession(wp != FALSE); return 0;
        case WM_TIMER:
            if (wp == retryTimer && (quitting() || showIcon())) pKillTimer(hwnd, retryTimer);
            return 0;
        case WM_DESTROY: pPostQuitMessage(0); return 0;
    }
    return pDefWindowProcW(hwnd, msg, wp, lp);
}

NOTIFYICONDATAW TrayWin::iconData(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_.load();
    d.uID = iconId;
    d.uFlags = flags;
    d.uCallbackMessage = msgNotify;
    d.hIcon = icon_.get();
    // The shell holds at most 127 characters and a terminator.
    std::wcsncpy(d.szTip, shownTooltip_.c_str(), std::size(d.szTip) - 1);
    d.uVersion = NOTIFYICON_VERSION_4;
    return d;
}

// Brings the shell up to the wanted icon and tooltip, and an open menu up to the wanted titles.
void TrayWin::sync() {
    std::vector<std::uint8_t> ico;
    bool iconChanged = false;
    std::vector<Item> items;
    {
        std::lock_guard g(m_);
        if (wanted_.iconGeneration != shownIconGeneration_) {
            ico = wanted_.icon;
            shownIconGeneration_ = wanted_.iconGeneration;
            iconChanged = true;
        }
        shownTooltip_ = wanted_.tooltip;
        if (openMenu_) items = wanted_.items;
    }
    unique_hicon previous;
    if (iconChanged) {
        if (unique_hicon made = iconFromFile(ico)) {
            previous = std::exchange(icon_, std::move(made));
        } else {
            logLine("tray: the icon image is not usable");
        }
    }
    if (added_) {
        NOTIFYICONDATAW d = iconData(NIF_ICON | NIF_TIP | NIF_SHOWTIP | NIF_MESSAGE);
        pShell_NotifyIconW(NIM_MODIFY, &d);
    }
    // `previous` is destroyed only now, after the shell has let go of it.

    for (std::size_t i = 0; i < items.size() && i < openTitles_.size(); ++i) {
        if (items[i].title == openTitles_[i]) continue;
        openTitles_[i] = items[i].title;
        pModifyMenuW(openMenu_, commandOf(i), MF_BYCOMMAND | MF_STRING | (items[i].disabled ? MF_GRAYED : MF_ENABLED),
                     commandOf(i), openTitles_[i].c_str());
    }
}

// Adds the icon, or modifies it when the shell still has it. Starts the ready handler after the
// first success. False when the shell is not there yet.
bool TrayWin::showIcon() {
    sync();
    NOTIFYICONDATAW d = iconData(NIF_ICON | NIF_TIP | NIF_SHOWTIP | NIF_MESSAGE);
    if (!pShell_NotifyIconW(NIM_ADD, &d) && !pShell_NotifyIconW(NIM_MODIFY, &d)) return false;
    pShell_NotifyIconW(NIM_SETVERSION, &d);
    added_ = true;
    if (ready_ && !readyThread_.joinable()) {
        readyThread_ = std::jthread([ready = ready_] { ready(); });
    }
    return true;
}

bool TrayWin::quitting() {
    std::lock_guard g(m_);
    return wanted_.quit;
}

void TrayWin::markQuit() {
    std::lock_guard g(m_);
    wanted_.quit = true;
}

// A WM_CLOSE comes from taskkill without /F or from a restart manager: the same road as "Quit".
void TrayWin::onClose() {
    markQuit();
    leave();
}

// The system may end the process as soon as WM_ENDSESSION returns, so the icon goes before that,
// even while a menu is still open.
void TrayWin::onEndSession(bool ending) {
    if (!ending) return;
    markQuit();
    removeIcon();
    leave();
}

void TrayWin::removeIcon() {
    pKillTimer(hwnd_.load(), retryTimer);
    if (!added_) return;
    NOTIFYICONDATAW d = iconData(0);
    pShell_NotifyIconW(NIM_DELETE, &d);
    added_ = false;
}

void TrayWin::openMenu(POINT at) {
    if (openMenu_) return;
    std::vector<Item> items;
    {
        std::lock_guard g(m_);
        if (wanted_.quit) return;
        items = wanted_.items;
    }
    unique_hmenu menu(pCreatePopupMenu());
    if (!menu) return;
    openTitles_.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A hidden item keeps its command and its place in openTitles_, so sync finds the others.
        openTitles_.push_back(items[i].title);
        if (items[i].hidden) continue;
        pAppendMenuW(menu.get(), MF_STRING | (items[i].disabled ? MF_GRAYED : MF_ENABLED), commandOf(i),
                     items[i].title.c_str());
    }
    HWND hwnd = hwnd_.load();
    // Without this the menu stays open when the user clicks elsewhere.
    pSetForegroundWindow(hwnd);
    openMenu_ = menu.get();
    UINT cmd = static_cast<UINT>(pTrackPopupMenu(
        menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd, nullptr));
    openMenu_ = nullptr;
    openTitles_.clear();
    pPostMessageW(hwnd, WM_NULL, 0, 0);
    if (cmd == 0) return;
    std::function<void(MenuItem)> handler;
    {
        std::lock_guard g(m_);
        handler = onChoice_;
    }
    // Outside the lock: the handler may call back into the facility (quit).
    if (handler) handler(MenuItem{static_cast<int>(cmd - 1)});
}

NOTIFYICONDATAW notifyData(HWND hwnd, UINT id, std::string_view title, std::string_view text, HICON icon) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = id;
    d.uFlags = NIF_INFO;
    std::wcsncpy(d.szInfoTitle, utf16(title).c_str(), std::size(d.szInfoTitle) - 1);
    std::wcsncpy(d.szInfo, utf16(text).c_str(), std::size(d.szInfo) - 1);
    d.dwInfoFlags = NIIF_NOSOUND | (icon ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO);
    d.hBalloonIcon = icon;
    return d;
}

unique_hicon balloonIcon(HMODULE module, UINT dpi) {
    const int cx = dpi ? pGetSystemMetricsForDpi(SM_CXICON, dpi) : pGetSystemMetrics(SM_CXICON);
    const int cy = dpi ? pGetSystemMetricsForDpi(SM_CYICON, dpi) : pGetSystemMetrics(SM_CYICON);
    return unique_hicon(static_cast<HICON>(pLoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, cx, cy, 0)));
}

bool TrayWin::notify(std::string_view title, std::string_view text) {
    const HWND hwnd = hwnd_.load();
    if (!hwnd) return false;
    HICON icon;
    {
        std::lock_guard g(m_);
        // The hidden window sits on the primary monitor, with the taskbar and its notifications:
        // its DPI is theirs, and a change of scale since the last notification makes a new icon.
        const UINT dpi = pGetDpiForWindow(hwnd);
        if (!notifyIcon_ || notifyIconDpi_ != dpi) {
            // The previous icon stays alive one notification longer: the shell may still show it.
            if (unique_hicon made = balloonIcon(pGetModuleHandleW(nullptr), dpi)) {
                retiredNotifyIcon_ = std::exchange(notifyIcon_, std::move(made));
                notifyIconDpi_ = dpi;
            }
        }
        icon = notifyIcon_.get();
    }
    NOTIFYICONDATAW d = notifyData(hwnd, iconId, title, text, icon);
    return pShell_NotifyIconW(NIM_MODIFY, &d);
}

void TrayWin::leave() {
    HWND hwnd = hwnd_.load();
    if (openMenu_) {
        // Close the menu first; its loop runs inside this thread's stack.
        pEndMenu();
        pPostMessageW(hwnd, msgQuit, 0, 0);
        return;
    }
    removeIcon();
    pDestroyWindow(hwnd);
}

}  // namespace vrel::win
