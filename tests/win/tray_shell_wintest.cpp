// The tray facility on Wine's own notification area ("Wine System Tray", top left with no window
// manager), driven with real mouse input as a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/icon.h"
#include "core/overlay.h"
#include "core/tray.h"
#include "win/dot_tip_win.h"
#include "win/linkwatch_win.h"
#include "win/tray_win.h"
#include "win/win32.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for an outside condition (another process's window, the X server's pixels) that sends us
// no notification; gives up after `limit`.
template <class T>
bool found(const T& v) {
    if constexpr (requires { v.empty(); }) {
        return !v.empty();
    } else {
        return static_cast<bool>(v);
    }
}

template <class F>
auto waitFor(F&& f, std::chrono::milliseconds limit = 10s) -> decltype(f()) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (auto v = f(); found(v)) return v;
        if (Clock::now() > end) return f();
        std::this_thread::sleep_for(50ms);
    }
}

HWND wineTray() { return ::FindWindowW(L"__winex11_standalone_tray", nullptr); }

std::vector<HWND> trayIcons() {
    std::vector<HWND> out;
    HWND tray = wineTray();
    if (!tray) return out;
    for (HWND h = nullptr; (h = ::FindWindowExW(tray, h, L"__winex11_tray_icon", nullptr));) {
        if (::IsWindowVisible(h)) out.push_back(h);
    }
    return out;
}

POINT centre(HWND h) {
    RECT r{};
    ::GetWindowRect(h, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

COLORREF screenPixel(POINT p) {
    HDC dc = ::GetDC(nullptr);
    COLORREF c = ::GetPixel(dc, p.x, p.y);
    ::ReleaseDC(nullptr, dc);
    return c;
}

// The move to `p` travels in the same input as the buttons, so the click lands there whenever the
// input is handled.
void click(POINT p, DWORD down, DWORD up) {
    const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
    INPUT in[3]{};
    in[0].type = in[1].type = in[2].type = INPUT_MOUSE;
    // Normalized coordinates: 65536 steps across the primary screen, rounded up into pixel p.
    in[0].mi.dx = static_cast<LONG>((static_cast<long long>(p.x) * 65536 + w - 1) / w);
    in[0].mi.dy = static_cast<LONG>((static_cast<long long>(p.y) * 65536 + h - 1) / h);
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[1].mi.dwFlags = down;
    in[2].mi.dwFlags = up;
    ::SendInput(3, in, sizeof(INPUT));
}
void leftClick(POINT p) { click(p, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP); }
void rightClick(POINT p) { click(p, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP); }

// The open popup menu of this process, if any.
HWND openPopup() {
    for (HWND h = nullptr; (h = ::FindWindowExW(nullptr, h, L"#32768", nullptr));) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(h, &pid);
        if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(h)) return h;
    }
    return nullptr;
}

struct ShownItem {
    std::string title;
    bool grayed;
    friend bool operator==(const ShownItem&, const ShownItem&) = default;
    friend std::ostream& operator<<(std::ostream& o, const ShownItem& i) {
        return o << '"' << i.title << '"' << (i.grayed ? " grayed" : "");
    }
};

std::vector<ShownItem> menuItems(HMENU menu) {
    std::vector<ShownItem> out;
    for (int i = 0, n = ::GetMenuItemCount(menu); i < n; ++i) {
        wchar_t buf[128]{};
        ::GetMenuStringW(menu, i, buf, 128, MF_BYPOSITION);
        UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
        out.push_back({utf8(buf), (state & MF_GRAYED) != 0});
    }
    return out;
}

// The menu closes, and once the tray's thread has handled everything sent or posted to it until
// then, no other menu has opened in its place.
// A click elsewhere closes the open menu. On a loaded machine the menu can be on the screen a
// moment before it follows the mouse, and a click then goes past it: the click is made again,
// each with a wait of its own, until the menu has gone.
bool clickAwayCloses() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        leftClick({900, 900});
        if (waitFor([] { return openPopup() == nullptr; }, 5s)) return true;
    }
    return false;
}

void expectNoMenuFollows(HWND trayWindow) {
    EXPECT_TRUE(waitFor([] { return openPopup() == nullptr; }, 5s)) << "the menu stayed open";
    ASSERT_TRUE(test::queueTurned(trayWindow)) << "the tray's thread took no message posted to it in 10 s";
    EXPECT_FALSE(openPopup()) << "a second menu opened";
}

HMENU menuOf(HWND popup) { return reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0)); }

void clickMenuItem(HMENU menu, int index) {
    RECT r{};
    ASSERT_TRUE(::GetMenuItemRect(nullptr, menu, index, &r));
    leftClick({(r.left + r.right) / 2, (r.top + r.bottom) / 2});
}

// Saves the screen's top-left corner (where Wine shows its tray) as a BMP beside the test.
void screenshot(const char* file) {
    const int w = 240, h = 80;
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(mem, bmp);
    ::BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    ::GdiFlush();
    const DWORD stride = (w * 3 + 3) & ~3u, size = stride * h;
    BITMAPFILEHEADER fh{0x4D42, static_cast<DWORD>(sizeof fh + sizeof bi.bmiHeader + size), 0, 0,
                        static_cast<DWORD>(sizeof fh + sizeof bi.bmiHeader)};
    if (FILE* f = std::fopen(file, "wb")) {
        std::fwrite(&fh, sizeof fh, 1, f);
        std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f);
        std::fwrite(bits, size, 1, f);
        std::fclose(f);
    }
    ::SelectObject(mem, old);
    ::DeleteObject(bmp);
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
}

const COLORREF grey = RGB(154, 146, 138), orange = RGB(255, 90, 31);

// Runs the tray on this thread with the agent's menu on it; `drive` runs on its own thread once
// the ready handler has filled the menu. A watchdog quits the tray if the driver never does.
struct TrayRun {
    TrayWin tray;
    SignalQueue repair{1};
    // A controller with no window: the driver thread plays the overlay thread.
    Overlay ov{[] { return TimePoint{}; }};  // its clock is never looked at here
    TrayMenu menu{tray, repair, {iconOn(), iconOff()}};
    bool returned = false;

    void run(const std::function<void()>& drive) {
        const DWORD trayThread = ::GetCurrentThreadId();
        std::jthread driver, watchdog([this, trayThread](std::stop_token st) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, st, 90s, [] { return false; })) {
                if (!st.stop_requested()) {
                    ADD_FAILURE() << "the tray was still running after 90 s";
                    tray.quit();
                    // A tray whose window is gone cannot hear quit; end its loop (and any menu's).
                    ::PostThreadMessageW(trayThread, WM_QUIT, 0, 0);
                }
            }
        });
        menu.followBanner(ov);
        tray.run([&] {
            menu.ready();
            driver = std::jthread([&] {
                drive();
                tray.quit();  // whatever the driver found, end run
            });
        });
        returned = true;
    }
};

TEST(TrayWin, IconAppearsAndItsMenuRepairsStatusesAndQuits) {
    TrayRun t;
    std::vector<HWND> iconsAfterQuit{};
    t.run([&] {
        std::vector<HWND> icons = waitFor([] { return trayIcons(); });
        ASSERT_EQ(icons.size(), 1u) << "one icon in Wine's tray";
        const POINT at = centre(icons[0]);
        EXPECT_EQ(waitFor([&] { return screenPixel(at) == grey; }, 5s), true) << "grey dot at start";
        screenshot("tray-grey.bmp");

        // A right click opens the menu with the three items.
        rightClick(at);
        HWND popup = waitFor(openPopup);
        ASSERT_TRUE(popup) << "no menu after a right click";
        HMENU menu = menuOf(popup);
        std::vector<ShownItem> want{{"Starting\u2026", true}, {"Re-pair\u2026", false}, {"Quit", false}};
        EXPECT_EQ(menuItems(menu), want);

        // "Re-pair…" puts one signal on the queue.
        clickMenuItem(menu, 1);
        ASSERT_TRUE(waitFor([&] { return t.repair.size() == 1; }, 5s)) << "no re-pair signal";
        expectNoMenuFollows(t.tray.window());

        // While the done banner is shown, "Got it" comes first and does what the button does.
        Msg done;
        done.Type = "timer.start";
        done.TimerID = "t1";
        t.ov.handle(done);
        ASSERT_EQ(t.ov.currentPhase(), phaseVrel);
        // Whatever the banner set off on the tray's thread is done before the click.
        ASSERT_TRUE(test::queueTurned(t.tray.window()));
        rightClick(at);
        popup = waitFor(openPopup);
        ASSERT_TRUE(popup) << "no menu with the banner";
        std::vector<ShownItem> withBanner{{"Got it", false}, want[0], want[1], want[2]};
        EXPECT_EQ(menuItems(menuOf(popup)), withBanner);
        clickMenuItem(menuOf(popup), 0);
        std::string replies;
        EXPECT_TRUE(waitFor(
            [&] {
                t.ov.handlePending();  // the wake-up the overlay window would get
                while (auto m = t.ov.out.tryTake()) replies += m->Type + ":" + m->TimerID + " ";
                return replies.find("dismiss") != std::string::npos;
            },
            5s));
        EXPECT_EQ(replies, "ack:t1 dismiss:t1 ");
        EXPECT_EQ(t.ov.currentPhase(), phaseHidden);
        expectNoMenuFollows(t.tray.window());

        // setStatus turns the dot orange and retitles the status item, which stays disabled.
        t.menu.setStatus("Connected", true);
        EXPECT_EQ(waitFor([&] { return screenPixel(at) == orange; }, 5s), true) << "orange dot";
        screenshot("tray-orange.bmp");
        leftClick(at);
        popup = waitFor(openPopup);
        ASSERT_TRUE(popup) << "no menu after a left click";
        want[0].title = "Connected";
        EXPECT_EQ(menuItems(menuOf(popup)), want);
        // A click elsewhere closes it, and no second menu follows from the same click.
        EXPECT_TRUE(clickAwayCloses()) << "the menu stayed open";
        expectNoMenuFollows(t.tray.window());

        // "Quit" removes the icon and ends run.
        rightClick(at);
        popup = waitFor(openPopup);
        ASSERT_TRUE(popup);
        clickMenuItem(menuOf(popup), 2);
    });
    EXPECT_TRUE(t.returned);
    EXPECT_TRUE(waitFor([] { return trayIcons().empty(); }, 5s)) << "the icon outlived quit";
    EXPECT_EQ(t.repair.size(), 1u);
    t.tray.quit();  // a second quit has no effect and does not hang
}

TEST(TrayWin, TaskbarCreatedPutsTheIconBackAsItShouldLook) {
    TrayRun t;
    t.run([&] {
        ASSERT_EQ(waitFor([] { return trayIcons(); }).size(), 1u);
        t.menu.setStatus("Connected", true);
        const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");

        // The shell still has the icon: the re-add falls back to a modification, no duplicate.
        DWORD_PTR r = 0;
        ::SendMessageTimeoutW(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 2000, &r);
        ASSERT_TRUE(test::queueTurned(t.tray.window())) << "the tray's thread took no message posted to it in 10 s";
        std::vector<HWND> icons = trayIcons();
        ASSERT_EQ(icons.size(), 1u);
        // ...and the icon still follows the status afterwards.
        t.menu.setStatus("Offline", false);
        EXPECT_EQ(waitFor([&] { return screenPixel(centre(icons[0])) == grey; }, 5s), true);
        t.menu.setStatus("Connected", true);

        // A shell that forgot the icon (as after a restart) gets it again, orange as wanted.
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = t.tray.window();
        d.uID = TrayWin::iconId;
        ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &d));
        ASSERT_TRUE(waitFor([] { return trayIcons().empty(); }, 5s));
        ::SendMessageTimeoutW(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 2000, &r);
        icons = waitFor([] { return trayIcons(); }, 5s);
        ASSERT_EQ(icons.size(), 1u) << "the icon did not come back";
        const POINT at = centre(icons[0]);
        EXPECT_EQ(waitFor([&] { return screenPixel(at) == orange; }, 5s), true);

        // Its menu still works and still carries the current status.
        rightClick(at);
        HWND popup = waitFor(openPopup);
        ASSERT_TRUE(popup);
        EXPECT_EQ(menuItems(menuOf(popup)).at(0), (ShownItem{"Connected", true}));
        EXPECT_TRUE(clickAwayCloses()) << "the menu stayed open";
    });
    EXPECT_TRUE(t.returned);
}

// The power watch on the tray's window, as the agent wires it.
TEST(TrayWin, ItsWindowHearsResumesOnItsOwnThread) {
    TrayRun t;
    std::mutex m;
    int resumes = 0;
    std::thread::id heardOn;
    PowerWatch power([&] {
        std::lock_guard lock(m);
        ++resumes;
        heardOn = std::this_thread::get_id();
    });
    t.tray.listen(power);
    const std::thread::id trayThread = std::this_thread::get_id();
    t.run([&] {
        ASSERT_EQ(waitFor([] { return trayIcons(); }).size(), 1u);
        // Only the resume that comes on every wake counts. Sent to this window alone: a broadcast
        // would tell every program on the desktop that the PC suspends and resumes. (That hidden
        // top-level windows hear broadcasts is shown by the TaskbarCreated test.) Each send
        // returns once the window has handled it.
        for (WPARAM event : {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND, PBT_APMPOWERSTATUSCHANGE}) {
            DWORD_PTR r = 0;
            ::SendMessageTimeoutW(t.tray.window(), WM_POWERBROADCAST, event, 0, SMTO_ABORTIFHUNG, 2000, &r);
        }
    });
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(heardOn, trayThread);
}

TEST(TrayWin, IconFromFileAcceptsTheTrayImagesAndRefusesOtherBytes) {
    EXPECT_TRUE(iconFromFile(iconOn()));
    EXPECT_TRUE(iconFromFile(iconOff()));
    std::vector<std::uint8_t> truncated(iconOn().begin(), iconOn().begin() + 30);
    std::vector<std::uint8_t> pastEnd = iconOn();
    pastEnd[18] = 0xF0;  // image offset beyond the file
    std::vector<std::uint8_t> cursor = iconOn();
    cursor[2] = 2;
    for (const auto& bad : {std::vector<std::uint8_t>{}, truncated, pastEnd, cursor}) {
        EXPECT_FALSE(iconFromFile(bad));
    }
}

// Whether the shell still holds the tray's icon, asked synchronously: a modification of nothing
// succeeds only for an icon that exists.
bool shellHasIcon(HWND hwnd) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = TrayWin::iconId;
    return ::Shell_NotifyIconW(NIM_MODIFY, &d);
}

LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    DWORD_PTR r = 0;
    ::SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_ABORTIFHUNG, 5000, &r);
    return static_cast<LRESULT>(r);
}

TEST(TrayWin, CloseAndTheEndOfTheSessionLeaveLikeQuit) {
    struct Case {
        const char* name;
        bool menuOpen;
        // The session is asked first whether it may end, then told whether it does.
        bool endSession;
        LPARAM reason;
    };
    const Case cases[] = {
        {"WM_CLOSE (taskkill)", false, false, 0},
        {"WM_CLOSE while the menu is open", true, false, 0},
        {"log-off", false, true, 0},
        {"log-off while the menu is open", true, true, ENDSESSION_LOGOFF},
        {"restart manager", false, true, ENDSESSION_CLOSEAPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayRun t;
        t.run([&] {
            std::vector<HWND> icons = waitFor([] { return trayIcons(); });
            ASSERT_EQ(icons.size(), 1u);
            HWND hwnd = t.tray.window();
            ASSERT_TRUE(shellHasIcon(hwnd));
            if (c.menuOpen) {
                rightClick(centre(icons[0]));
                ASSERT_TRUE(waitFor(openPopup)) << "no menu after a right click";
            }
            if (c.endSession) {
                EXPECT_EQ(send(hwnd, WM_QUERYENDSESSION, 0, c.reason), TRUE);
                // A session end that was called off changes nothing.
                send(hwnd, WM_ENDSESSION, FALSE, c.reason);
                EXPECT_TRUE(shellHasIcon(hwnd)) << "the icon went although the session goes on";
                send(hwnd, WM_ENDSESSION, TRUE, c.reason);
                // The process may be ended as soon as the handler returns: the icon is gone by then.
                EXPECT_FALSE(shellHasIcon(hwnd)) << "the icon outlived WM_ENDSESSION's handler";
            } else {
                send(hwnd, WM_CLOSE, 0, 0);
            }
            // The driver's own quit must find nothing left to do.
            EXPECT_TRUE(waitFor([&] { return !::IsWindow(hwnd); }, 5s)) << "the window stayed";
            EXPECT_FALSE(shellHasIcon(hwnd)) << "a dead icon was left";
        });
        EXPECT_TRUE(t.returned);
        EXPECT_TRUE(waitFor([] { return trayIcons().empty(); }, 5s)) << "a dead icon was left";
        EXPECT_FALSE(openPopup());
    }
}

// A folder of its own under the test's temporary folder, removed with what is in it.
struct TempDir {
    std::string path;
    TempDir() {
        wchar_t base[MAX_PATH]{};
        ::GetTempPathW(MAX_PATH, base);
        path = utf8(base) + "vrel-dot-tip-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial);
        ::CreateDirectoryW(utf16(path).c_str(), nullptr);
    }
    ~TempDir() {
        ::DeleteFileW(utf16(marker()).c_str());
        ::RemoveDirectoryW(utf16(path).c_str());
    }
    std::string marker() const { return path + "\\" + std::string(dotTipMarker); }
    bool hasMarker() const { return ::GetFileAttributesW(utf16(marker()).c_str()) != INVALID_FILE_ATTRIBUTES; }
    std::wstring installed() const { return utf16(path + "\\vrel-agent.exe"); }
    static inline int serial = 0;
};

TEST(DotTip, ShownOnceFromTheInstalledCopyAndNeverOnALaterStart) {
    TrayRun t;
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> shown;
    bool accepted = false, later = true, elsewhere = true;
    t.run([&] {
        ASSERT_EQ(waitFor([] { return trayIcons(); }).size(), 1u);
        const Notify notify = [&](std::string_view title, std::string_view text) {
            shown.emplace_back(title, text);
            accepted = t.tray.notify(title, text);  // the real shell
            return accepted;
        };
        // A start from the download folder is not the installed copy: nothing yet.
        elsewhere = showDotTipOnce(dir.path, utf16(dir.path + "\\Downloads\\vrel-agent.exe"), notify);
        // The first start of the installed copy (the hand-over) shows it; the path's letter case
        // does not matter.
        EXPECT_TRUE(showDotTipOnce(dir.path, utf16(dir.path + "\\VREL-AGENT.EXE"), notify));
        // A later start (at the next log-on) does not.
        later = showDotTipOnce(dir.path, dir.installed(), notify);
    });
    EXPECT_FALSE(elsewhere);
    EXPECT_FALSE(later);
    ASSERT_EQ(shown.size(), 1u) << "shown once";
    EXPECT_EQ(shown[0].first, "vrel is running");
    EXPECT_NE(shown[0].second.find("orange dot"), std::string::npos);
    EXPECT_NE(shown[0].second.find("keep it visible"), std::string::npos);
    EXPECT_LT(utf16(shown[0].second).size(), 256u) << "the shell's limit for the text";
    EXPECT_TRUE(accepted) << "the shell did not take the notification";
    EXPECT_TRUE(dir.hasMarker());
}

TEST(DotTip, ANotificationTheShellRefusedIsShownAtTheNextStart) {
    TempDir dir;
    int calls = 0;
    const Notify refused = [&](std::string_view, std::string_view) { return ++calls, false; };
    const Notify taken = [&](std::string_view, std::string_view) { return ++calls, true; };
    EXPECT_FALSE(showDotTipOnce(dir.path, dir.installed(), refused));
    EXPECT_FALSE(dir.hasMarker());
    EXPECT_TRUE(showDotTipOnce(dir.path, dir.installed(), taken));
    EXPECT_TRUE(dir.hasMarker());
    EXPECT_FALSE(showDotTipOnce(dir.path, dir.installed(), taken));
    EXPECT_FALSE(showDotTipOnce(dir.path, std::nullopt, taken)) << "no path of its own: not the copy";
    EXPECT_EQ(calls, 2);
}

TEST(DotTip, TheNotificationCarriesTheProgramsIconAndNoSound) {
    HICON icon = ::LoadIconW(nullptr, IDI_APPLICATION);
    const std::string longText(400, 'x');
    struct Case {
        HICON icon;
        DWORD flags;
    } cases[] = {{icon, NIIF_USER | NIIF_LARGE_ICON | NIIF_NOSOUND}, {nullptr, NIIF_INFO | NIIF_NOSOUND}};
    for (const Case& c : cases) {
        const NOTIFYICONDATAW d = notifyData(reinterpret_cast<HWND>(0x1234), 7, "Title", longText, c.icon);
        EXPECT_EQ(d.cbSize, sizeof d);
        EXPECT_EQ(d.hWnd, reinterpret_cast<HWND>(0x1234));
        EXPECT_EQ(d.uID, 7u);
        EXPECT_EQ(d.uFlags, static_cast<UINT>(NIF_INFO)) << "the icon, tooltip and menu stay as they are";
        EXPECT_EQ(d.dwInfoFlags, c.flags);
        EXPECT_EQ(d.hBalloonIcon, c.icon);
        EXPECT_STREQ(d.szInfoTitle, L"Title");
        EXPECT_EQ(std::wstring(d.szInfo), std::wstring(255, L'x')) << "cut to the shell's 255 characters";
    }
}

}  // namespace
}  // namespace vrel::win
