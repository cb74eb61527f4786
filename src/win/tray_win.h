// The tray facility on Win32: a notification-area icon with a popup menu, owned by a hidden window
// on the thread that calls run.
//
// Every operation may come from any thread: it records the wanted state (icon, tooltip, items) under
// a lock and posts a message; the window's thread then brings the shell up to date. What the shell
// shows is kept apart from what is wanted, so the icon can be put back as it should look whenever
// the shell's notification area is re-created.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/handle_win.h"
#include "core/tray.h"
#include "win/win32.h"

namespace vrel::win {


// An icon from the first image of a complete icon file (a PNG or a DIB); empty when the bytes are
// not an icon file.
unique_hicon iconFromFile(const std::vector<std::uint8_t>& ico);

// What TrayWin::notify hands the shell for icon `id` of window `hwnd`: the texts cut to the
// shell's limits, `icon` (the program's own) or the system's information icon when it is null.
NOTIFYICONDATAW notifyData(HWND hwnd, UINT id, std::string_view title, std::string_view text, HICON icon);

// The program's icon 1 in `module` at the large icon size for `dpi` (0: the thread's own), the size
// NIIF_LARGE_ICON asks for; null when the module has no such icon.
unique_hicon balloonIcon(HMODULE module, UINT dpi);

// Something else that listens on the tray's hidden window: a hidden top-level window hears the
// system's broadcasts. Called on the window's thread.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The window exists.
    virtual void opened(HWND hwnd) = 0;
    // True when the message was the listener's; `result` is then the window's answer.
    virtual bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) = 0;
    // The window's loop has ended.
    virtual void closed() = 0;
};

class TrayWin final : public TrayFacility {
public:
    static constexpr UINT iconId = 1;
    // The hidden window's class: an uninstall finds a running instance by it.
    static constexpr wchar_t windowClass[] = L"vrelTray";
    // The window messages the tray uses for itself.
    static constexpr UINT msgNotify = WM_APP + 1;  // the icon's callback message
    static constexpr UINT msgSync = WM_APP + 2;    // the wanted state has changed
    static constexpr UINT msgQuit = WM_APP + 3;

    TrayWin();
    ~TrayWin() override;
    TrayWin(const TrayWin&) = delete;
    TrayWin& operator=(const TrayWin&) = delete;

    // Takes over the calling thread: creates the hidden window and the icon, calls `ready` once on a
    // thread of its own after the icon exists, and pumps messages until quit, a WM_CLOSE to the window
    // or the end of the log-on session, each of which removes the icon. Returns at once (after
    // logging why) when the window cannot be made.
    void run(std::function<void()> ready);

    void setIcon(const std::vector<std::uint8_t>& ico) override;
    void setTooltip(std::string_view text) override;
    MenuItem addItem(std::string_view title, std::string_view tooltip) override;
    void disable(MenuItem item) override;
    void setTitle(MenuItem item, std::string_view title) override;
    void setShown(MenuItem item, bool shown) override;
    void onChoice(std::function<void(MenuItem)> handler) override;
    void quit() override;

    // Set before run: `listener` hears the window's messages before the tray does.
    void listen(WindowListener& listener) { listener_ = &listener; }

    // The hidden window while run is in progress, else null.
    HWND window() const { return hwnd_.load(); }

    // One notification from the icon (a balloon; on Windows 10 and later a toast): `title` and
    // `text` with the program's own icon, large, and no sound. Any thread, once the icon exists;
    // false when the shell did not take it.
    bool notify(std::string_view title, std::string_view text);

private:
    struct Item {
        std::wstring title, tooltip;
        bool disabled = false;
        bool hidden = false;
    };
    struct Wanted {
        std::vector<std::uint8_t> icon;
        std::uint64_t iconGeneration = 0;
        std::wstring tooltip;
        std::vector<Item> items;
        bool quit = false;
    };

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    void changed();
    void sync();
    bool showIcon();
    NOTIFYICONDATAW iconData(UINT flags) const;
    void openMenu(POINT at);
    bool quitting();
    void markQuit();
    void onClose();
    void onEndSession(bool ending);
    void removeIcon();
    void leave();

    std::mutex m_;
    Wanted wanted_;
    std::function<void(MenuItem)> onChoice_;  // under m_; called on the window's thread

    // Owned by the window's thread.
    std::atomic<HWND> hwnd_{nullptr};
    std::atomic<bool> syncPosted_{false};
    UINT taskbarCreated_ = 0;
    unique_hicon icon_;
    std::uint64_t shownIconGeneration_ = 0;
    std::wstring shownTooltip_;
    bool added_ = false;
    HMENU openMenu_ = nullptr;
    std::vector<std::wstring> openTitles_;
    std::function<void()> ready_;
    unique_hicon notifyIcon_;         // kept while the shell may still show it
    UINT notifyIconDpi_ = 0;          // the DPI notifyIcon_ was made for
    unique_hicon retiredNotifyIcon_;  // the one before, made for another DPI
    std::jthread readyThread_;
    WindowListener* listener_ = nullptr;
};

}  // namespace vrel::win
