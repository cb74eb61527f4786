// The overlay and the pairing window on a 120-dpi display (scale 1.25), run in a Wine prefix whose
// LogPixels is 120. The process is per-monitor DPI aware, as the agent makes itself at start-up.
#include <gtest/gtest.h>

#include <atomic>

#include "failure_report.h"
#include "prompt_driver.h"
#include "win/overlay_win.h"
#include "win/win32.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using test::clientRectOf;
using test::Dialog;
using test::eventually;
using test::expectRect;
using test::fontOf;
using test::screenPixel;
using test::windowRect;

bool rectIs(HWND h, RECT want) {
    const RECT r = windowRect(h);
    return r.left == want.left && r.top == want.top && r.right == want.right && r.bottom == want.bottom;
}

bool pixelBecomes(int x, int y, COLORREF want) {
    return eventually([&] {
        const COLORREF c = screenPixel(x, y);
        auto d = [](int a, int b) { return a > b ? a - b : b - a; };
        return d(GetRValue(c), GetRValue(want)) <= 8 && d(GetGValue(c), GetGValue(want)) <= 8 &&
               d(GetBValue(c), GetBValue(want)) <= 8;
    });
}

Msg timerMsg(const char* type, std::int64_t secs) {
    Msg m;
    m.Type = type;
    m.TimerID = "dpi";
    m.Message = "At 120 dpi";
    m.RemainingS = secs;
    return m;
}

TEST(At120Dpi, OverlayPhasesScaleByOneAndAQuarter) {
    static std::atomic<std::int64_t> now{1'700'000'000'000'000'000};
    Overlay& ov = startOverlay([] { return TimePoint(Duration(now.load())); }, [] {},
                               [] { return WallTime(Duration(now.load())); });
    const HWND h = overlayWindow();
    ASSERT_EQ(dpiScale(h), 1.25);

    ov.post(timerMsg("timer.start", 125));
    EXPECT_TRUE(eventually([&] { return rectIs(h, {1525, 20, 1900, 140}); }));
    EXPECT_TRUE(pixelBecomes(1530, 80, colDark));
    ov.post(timerMsg("timer.update", 5));
    EXPECT_TRUE(eventually([&] { return rectIs(h, {1300, 20, 1900, 232}); }));
    ov.post(timerMsg("timer.update", 0));
    EXPECT_TRUE(eventually([&] { return rectIs(h, {0, 302, 1920, 777}); }));
    // "Got it" at (848, 334)-(1072, 404) in the window: the truncations add up.
    EXPECT_TRUE(pixelBecomes(850, 302 + 336, colWhite));
    EXPECT_TRUE(pixelBecomes(1069, 302 + 401, colWhite));
    EXPECT_TRUE(pixelBecomes(846, 302 + 336, colAccent));
    ::PostMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(1071, 403));
    EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(h); }));
}

TEST(At120Dpi, PromptWindowControlsAndFonts) {
    Dialog d;
    ASSERT_TRUE(d.hwnd);
    test::expectLook(d, {{722, 409, 475, 262}, {25, 15, 412, 60}, {112, 82, 225, 50}, {162, 147, 125, 42}, 20, 35});
    ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->has_value());
}

}  // namespace
}  // namespace vrel::win

int main(int argc, char** argv) {
    vrel::win::makeDpiAware();  // as the agent makes itself at start-up
    testing::InitGoogleTest(&argc, argv);
    vrel::win::test::reportFailures();
    return RUN_ALL_TESTS();
}
