// The overlay when its window cannot be created: post must never block the caller (the session's
// read loop), and the loss is logged once. CreateWindowExW is replaced by a stand-in that fails as
// the system does, with a null window and the thread's last error set.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/detached_thread.h"
#include "core/log.h"
#include "win/clock_win.h"
#include "win/overlay_win.h"

using namespace vrel;
using namespace std::chrono_literals;

namespace {

HWND WINAPI failingCreateWindow(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

}  // namespace

TEST(OverlayWithoutWindow, PostNeverBlocksAndTheLossIsLoggedOnce) {
    std::mutex m;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    auto real = win::pCreateWindowExW.replace(failingCreateWindow);
    Overlay& ov = win::startOverlay(win::sinceBoot);
    win::pCreateWindowExW.replace(real);
    EXPECT_EQ(win::overlayWindow(), nullptr);

    // Far more than the queue holds, from a thread of its own so that a hang fails the test.
    std::promise<void> posted;
    std::future<void> done = posted.get_future();
    startDetached([&ov, p = std::move(posted)]() mutable {
        for (int i = 0; i < 100; ++i) {
            Msg msg;
            msg.Type = "timer.start";
            msg.TimerID = "t" + std::to_string(i);
            msg.RemainingS = 60;
            ov.post(msg);
        }
        p.set_value();
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "post blocked with no window";
    setLogSink({});

    std::lock_guard lock(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("overlay: no window (cannot create its window: error 8); timer messages are dropped"),
              std::string::npos)
        << lines[0];
}
