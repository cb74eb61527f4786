#include "win/overlay_win.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/access_win.h"
#include "prompt_driver.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::screenPixel;
using test::Stub;
using test::windowRect;

// The overlay runs once per process; every test here shares it and drives it through a clock it
// sets by hand, the countdown's and the wall clock alike. It starts on a 400 ms slot boundary with
// an even quotient (accent on).
std::atomic<std::int64_t> fakeNs{1'700'000'000'000'000'000};
std::atomic<int> chimes{0};
std::mutex chimeWatchLock;
std::function<void()> chimeWatch;  // called once, on the overlay thread, by the next chime

Overlay& overlay() {
    return startOverlay([] { return TimePoint(Duration(fakeNs.load())); },
                        [] {
                            ++chimes;
                            std::function<void()> watch;
                            {
                                std::lock_guard g(chimeWatchLock);
                                watch = std::exchange(chimeWatch, nullptr);
                            }
                            if (watch) watch();
                        },
                        [] { return WallTime(Duration(fakeNs.load())); });
}

void onNextChime(std::function<void()> f) {
    std::lock_guard g(chimeWatchLock);
    chimeWatch = std::move(f);
}

// Counts the overlay's raises and moves (SetWindowPos), layouts (SetWindowRgn) and paints (the
// one BitBlt of each, from the back buffer to the window) for the life of the object, each passed
// on to the system.
struct CallCounts {
    static inline std::atomic<int> moves{0}, regions{0}, paints{0}, fills{0};
    static inline std::atomic<HWND> lastAfter{nullptr};  // the z-order place of the last move
    test::Stub<decltype(pFillRect)> f{pFillRect, [](HDC dc, const RECT* r, HBRUSH b) -> int {
                                          ++fills;
                                          return ::FillRect(dc, r, b);
                                      }};
    test::Stub<decltype(pSetWindowPos)> m{pSetWindowPos,
                                          [](HWND w, HWND after, int x, int y, int cx, int cy, UINT f) -> BOOL {
                                              ++moves;
                                              if (!(f & SWP_NOZORDER)) lastAfter = after;
                                              return ::SetWindowPos(w, after, x, y, cx, cy, f);
                                          }};
    test::Stub<decltype(pSetWindowRgn)> r{pSetWindowRgn, [](HWND w, HRGN rgn, BOOL redraw) -> int {
                                              ++regions;
                                              return ::SetWindowRgn(w, rgn, redraw);
                                          }};
    test::Stub<decltype(pBitBlt)> p{
        pBitBlt, [](HDC to, int x, int y, int cx, int cy, HDC from, int x1, int y1, DWORD rop) -> BOOL {
            ++paints;
            return ::BitBlt(to, x, y, cx, cy, from, x1, y1, rop);
        }};
    CallCounts() {
        moves = regions = paints = fills = 0;
        lastAfter = nullptr;
    }
};

void advance(std::chrono::milliseconds d) { fakeNs += std::chrono::nanoseconds(d).count(); }

Msg timerMsg(const char* type, const char* id, const char* text, std::int64_t secs) {
    Msg m;
    m.Type = type;
    m.TimerID = id;
    m.Message = text;
    m.RemainingS = secs;
    return m;
}

// Cancels the timer `id` and waits, bounded, for the window to go.
bool endTimer(Overlay& ov, const char* id) {
    ov.post(timerMsg("timer.cancel", id, "", 0));
    return eventually([] { return !::IsWindowVisible(overlayWindow()); });
}

bool rectIs(HWND h, RECT want) {
    const RECT r = windowRect(h);
    return r.left == want.left && r.top == want.top && r.right == want.right && r.bottom == want.bottom;
}

LONG_PTR exStyle(HWND h) { return ::GetWindowLongPtrW(h, GWL_EXSTYLE); }

// Colours on a 24-bit screen can come back with the low bits rounded; compare loosely.
bool similar(COLORREF a, COLORREF b) {
    auto d = [](int x, int y) { return x > y ? x - y : y - x; };
    return d(GetRValue(a), GetRValue(b)) <= 8 && d(GetGValue(a), GetGValue(b)) <= 8 &&
           d(GetBValue(a), GetBValue(b)) <= 8;
}

bool pixelBecomes(int x, int y, COLORREF want) {
    return eventually([&] { return similar(screenPixel(x, y), want); });
}

// Takes replies until `type` comes, within a time limit; the replies before it are returned too.
std::vector<Msg> repliesUntil(Overlay& ov, const std::string& type) {
    std::vector<Msg> got;
    eventually([&] {
        while (auto m = ov.out.tryTake()) got.push_back(*m);
        return !got.empty() && got.back().Type == type;
    });
    return got;
}

// Counts the ticks (WM_TIMER of the tick timer) that reach the overlay window, and when each came,
// through a subclass in front of its procedure, for the life of the object.
//
// It also runs a probe timer of the test's own on the window's thread: a tick timer still armed
// comes about as often as a probe of the tick's period, and a shorter timer armed before the probe
// comes before it, so "no tick (or no second chime) while n probes came" asks the overlay's thread
// itself, not a wall clock that a loaded machine can outrun.
class TimerCounter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr UINT tickPeriod = 250;
    explicit TimerCounter(HWND h) : h_(h) {
        previous = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrW(h_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&counting)));
    }
    ~TimerCounter() {
        ::SendMessageW(h_, probeMsg, 0, 0);
        ::SetWindowLongPtrW(h_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    }
    int count() {
        std::lock_guard lock(m_);
        return static_cast<int>(times_.size());
    }
    // The times of the `n` ticks after the first `from`, once they have come; empty after `limit`.
    std::vector<Clock::time_point> next(int from, int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return static_cast<int>(times_.size()) >= from + n; })) return {};
        return {times_.begin() + from, times_.begin() + from + n};
    }
    // Arms the probe at `period` ms and waits for its first WM_TIMER, which comes after whatever
    // the window's thread had queued, and then `n` more; answers the ticks between the first and
    // the last, or -1 when the probes stopped coming (10 s).
    int ticksAcrossProbes(int n, UINT period = tickPeriod) {
        ::SendMessageW(h_, probeMsg, period, 0);
        std::unique_lock lock(m_);
        const int first = probes_;
        int ticksAtFirst = 0;
        const auto end = Clock::now() + 10s;
        const bool came = cv_.wait_until(lock, end, [&] {
            return probes_ > first;
        }) && (ticksAtFirst = ticksAtProbe_, cv_.wait_until(lock, end, [&] { return probes_ >= first + 1 + n; }));
        const int ticks = ticksAtProbe_ - ticksAtFirst;
        lock.unlock();
        ::SendMessageW(h_, probeMsg, 0, 0);
        return came ? ticks : -1;
    }

private:
    static constexpr UINT probeMsg = WM_APP + 60;  // wParam: the probe's period; 0 stops it
    static constexpr UINT_PTR probeTimer = 0x7E57;

    static LRESULT CALLBACK counting(HWND h, UINT m, WPARAM wp, LPARAM lp) {
        if (m == probeMsg) {
            // SetTimer and KillTimer take a window of the calling thread only.
            if (wp) ::SetTimer(h, probeTimer, static_cast<UINT>(wp), nullptr);
            else ::KillTimer(h, probeTimer);
            return 0;
        }
        if (m == WM_TIMER && wp == probeTimer) {
            std::lock_guard lock(m_);
            ++probes_;
            ticksAtProbe_ = static_cast<int>(times_.size());
            cv_.notify_all();
            return 0;  // the overlay takes any other timer for its tick
        }
        if (m == WM_TIMER && wp == overlayTickTimer) {
            std::lock_guard lock(m_);
            times_.push_back(Clock::now());
            cv_.notify_all();
        }
        return ::CallWindowProcW(previous, h, m, wp, lp);
    }
    static inline std::mutex m_;
    static inline std::condition_variable cv_;
    static inline std::vector<Clock::time_point> times_;
    static inline int probes_ = 0;
    static inline int ticksAtProbe_ = 0;
    static inline WNDPROC previous = nullptr;
    HWND h_;
};

TEST(OverlayWindow, StaysHiddenUntilTheFirstTimer) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    ASSERT_TRUE(h);
    wchar_t cls[64] = {};
    ::GetClassNameW(h, cls, 64);
    EXPECT_STREQ(cls, L"vrelOverlay");
    EXPECT_EQ(exStyle(h), 0x080800A8);
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(h, GWL_STYLE)) & (WS_POPUP | WS_VISIBLE), WS_POPUP);
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(::GetLayeredWindowAttributes(h, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 235);
    EXPECT_EQ(flags, static_cast<DWORD>(LWA_ALPHA));
    // Several ticks' time passes on the window's thread with no countdown: no tick, no window.
    TimerCounter counter(h);
    EXPECT_EQ(counter.ticksAcrossProbes(4), 0);
    EXPECT_FALSE(::IsWindowVisible(h));
    EXPECT_EQ(ov.currentPhase(), phaseHidden);
}

TEST(OverlayWindow, TicksOnlyWhileACountdownIsShown) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    ov.post(timerMsg("timer.start", "quiet", "", 60));
    ov.post(timerMsg("timer.cancel", "quiet", "", 0));
    ASSERT_TRUE(eventually([&] { return ov.current() == std::nullopt && !::IsWindowVisible(h); }));
    TimerCounter counter(h);
    // A tick already queued at the cancel may still come; it comes before the first probe.
    EXPECT_EQ(counter.ticksAcrossProbes(5), 0);

    CallCounts calls;
    ov.post(timerMsg("timer.start", "ticking", "Ticking", 300));
    ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(h) && CallCounts::paints >= 1; }));
    // Four a second: five ticks span four periods of 250 ms. Wine's timers are a little coarse,
    // and a loaded X server may hold some back, but none comes early by a period.
    const int from = counter.count();
    const int paintsBefore = CallCounts::paints, fillsBefore = CallCounts::fills;
    const auto ticks = counter.next(from, 5, 10s);
    ASSERT_EQ(ticks.size(), 5u) << "the window did not tick";
    // Each tick repaints the card (the paint of the fifth may still be on its way). The test's
    // clock stands still, so nothing on the card changes: the kept bitmap is copied again and
    // nothing is drawn anew, until the clock moves a second on.
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored);
    EXPECT_GE(CallCounts::paints - paintsBefore, 4);
    EXPECT_EQ(CallCounts::fills, fillsBefore) << "a repaint with nothing changed drew the card anew";
    advance(1s);
    ASSERT_EQ(counter.next(counter.count(), 2, 5s).size(), 2u);
    EXPECT_GT(CallCounts::fills, fillsBefore) << "the next second was not drawn";
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(ticks.back() - ticks.front());
    EXPECT_GE(span, 900ms);
    EXPECT_LE(span, 3000ms);

    ASSERT_TRUE(endTimer(ov, "ticking"));
    EXPECT_EQ(counter.ticksAcrossProbes(5), 0);
}

// More messages than `in` holds, posted back to back: the window ends laid out for the last one.
TEST(OverlayWindow, BurstEndsShowingTheLastState) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    while (ov.out.tryTake()) {
    }
    const struct {
        std::int64_t lastSecs;
        RECT rect;
        COLORREF color;
    } cases[] = {
        {0, {0, 350, 1920, 730}, colAccent},    // the banner
        {300, {1604, 16, 1904, 112}, colDark},  // back to the small card
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastSecs);
        for (int i = 0; i < 40; ++i) {
            ov.post(timerMsg(i % 10 == 0 ? "timer.start" : "timer.update", "burst", "Burst", 3000 - i));
        }
        ov.post(timerMsg("timer.update", "burst", "", c.lastSecs));
        EXPECT_TRUE(eventually([&] { return rectIs(h, c.rect) && ::IsWindowVisible(h); }));
        EXPECT_TRUE(pixelBecomes(c.rect.left + 6, c.rect.top + 84, c.color));
    }
    std::vector<Msg> acks;  // four re-arming starts in each burst
    eventually([&] {
        while (auto m = ov.out.tryTake()) acks.push_back(*m);
        return acks.size() >= 8;
    });
    EXPECT_EQ(acks.size(), 8u);
    EXPECT_TRUE(endTimer(ov, "burst"));
}

// The sound never stands between a new timer and its "ack", nor in front of the card: by the time
// the chime starts, the ack waits on `out` for the link thread and the card has been painted.
TEST(OverlayWindow, TheChimeStartsAfterTheAckIsQueuedAndTheCardIsPainted) {
    Overlay& ov = overlay();
    while (ov.out.tryTake()) {
    }
    CallCounts calls;
    std::promise<std::pair<std::size_t, int>> seen;
    auto atChime = seen.get_future();
    onNextChime([&] { seen.set_value({ov.out.size(), CallCounts::paints.load()}); });
    ov.post(timerMsg("timer.start", "heard", "Heard", 125));
    ASSERT_EQ(atChime.wait_for(5s), std::future_status::ready) << "no chime";
    const auto [replies, paints] = atChime.get();
    EXPECT_EQ(replies, 1u) << "the ack was not queued before the chime";
    EXPECT_GE(paints, 1) << "the chime came before the card was painted";
    EXPECT_TRUE(endTimer(ov, "heard"));
}

// Sixteen new timers waiting at once (the overlay thread held in a message of the test's while they
// are posted): one layout, one raise, one paint of the last one and one chime, and an ack for
// every one.
TEST(OverlayWindow, ABurstOfNewTimersIsOneLayoutOneRaiseOnePaintAndOneChime) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    while (ov.out.tryTake()) {
    }
    ASSERT_FALSE(::IsWindowVisible(h));
    DWORD_PTR ignored = 0;
    ASSERT_TRUE(::SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored));  // idle in its loop

    // A message posted ahead of the timers' wake-ups holds the overlay thread until they are all in.
    static constexpr UINT hold = WM_APP + 51;
    static HANDLE release = nullptr;
    static WNDPROC previous = nullptr;
    unique_kernel_handle released(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(released);
    release = released.get();
    previous = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
        h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m != hold) return ::CallWindowProcW(previous, w, m, wp, lp);
            ::WaitForSingleObject(release, 5000);
            return 0;
        })));
    CallCounts calls;
    const int chimesBefore = chimes;
    std::promise<std::array<int, 3>> seen;
    auto atChime = seen.get_future();
    onNextChime([&] {
        seen.set_value({CallCounts::regions.load(), CallCounts::moves.load(), CallCounts::paints.load()});
    });

    ::PostMessageW(h, hold, 0, 0);
    for (int i = 0; i < 15; ++i) ov.post(timerMsg("timer.start", ("b" + std::to_string(i)).c_str(), "Earlier", 300));
    ov.post(timerMsg("timer.start", "last", "Last", 5));
    ::SetEvent(release);

    const bool chimed = atChime.wait_for(5s) == std::future_status::ready;
    ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    ASSERT_TRUE(chimed) << "no chime";
    const auto [layouts, moves, paints] = atChime.get();
    EXPECT_EQ(layouts, 1);
    EXPECT_EQ(moves, 1) << "the layout's move is the raise";
    EXPECT_EQ(paints, 1);
    EXPECT_TRUE(rectIs(h, {1424, 16, 1904, 186})) << "the last timer's big card";
    EXPECT_EQ(ov.current()->id, "last");
    std::vector<Msg> acks;
    EXPECT_TRUE(eventually([&] {
        while (auto m = ov.out.tryTake()) acks.push_back(*m);
        return acks.size() >= 16;
    }));
    EXPECT_EQ(acks.size(), 16u);
    // A second chime, armed with the first or after it, would fire before the probes of its
    // period are through.
    EXPECT_GE(TimerCounter(h).ticksAcrossProbes(3, USER_TIMER_MINIMUM), 0) << "the probe timer never came";
    EXPECT_EQ(chimes - chimesBefore, 1);
    EXPECT_TRUE(endTimer(ov, "last"));
}

// Wake-ups that come faster than the window can show them (each ends in a draw) share one paint and
// one raise: three draws in one turn of the overlay's loop make at most one of each.
TEST(OverlayWindow, DrawsBeforeThePaintShareItAndTheRaise) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    ov.post(timerMsg("timer.start", "three", "Three draws", 300));
    ASSERT_FALSE(repliesUntil(ov, "ack").empty());
    ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(h); }));

    static constexpr UINT drawThrice = WM_APP + 50;
    static std::atomic<int> invalidates{0};
    static WNDPROC previous = nullptr;
    test::Stub inv(pInvalidateRect, [](HWND w, const RECT* r, BOOL erase) -> BOOL {
        ++invalidates;
        return ::InvalidateRect(w, r, erase);
    });
    CallCounts calls;
    previous = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
        h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m != drawThrice) return ::CallWindowProcW(previous, w, m, wp, lp);
            // On the overlay thread, as its wake-ups draw.
            for (int i = 0; i < 3; ++i) OverlayWin::instance().draw(false);
            return 0;
        })));
    {
        TimerCounter ticks(h);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            invalidates = 0;
            CallCounts::moves = 0;
            ::SendMessageW(h, drawThrice, 0, 0);
            EXPECT_LE(invalidates, 1);
            EXPECT_LE(CallCounts::moves, 1);
            // The next round starts a tick later, once that tick's repaint is done: WM_PAINT comes
            // before WM_TIMER, so this round's own paint is done by then too.
            EXPECT_EQ(ticks.next(ticks.count(), 1, 5s).size(), 1u) << "no tick";
            const int paints = CallCounts::paints;
            EXPECT_TRUE(eventually([&] { return CallCounts::paints > paints; })) << "the tick did not repaint";
        }
    }
    ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    EXPECT_TRUE(endTimer(ov, "three"));
}

// Two layouts before one WM_PAINT, the second one bigger (the overlay thread is held in a message
// of the test's while it takes both): the pending update region was the small card's client
// area, so the paint must cover the whole of the big card, not just that corner of it. The tick
// is stopped in the same message, since a tick's repaint covers the whole window and would hide
// a paint that fell short. The system's own redraws, of what a move exposes and of a new window
// region, are left out on the way (SWP_NOREDRAW, bRedraw FALSE), so that what is painted is
// what the overlay itself asked for.
TEST(OverlayWindow, AWindowThatGrowsWhileAPaintIsPendingIsPaintedWhole) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    ASSERT_FALSE(::IsWindowVisible(h));
    Stub noRedraw(pSetWindowPos, [](HWND w, HWND after, int x, int y, int cx, int cy, UINT f) -> BOOL {
        return ::SetWindowPos(w, after, x, y, cx, cy, f | SWP_NOREDRAW);
    });
    Stub regionNoRedraw(pSetWindowRgn, [](HWND w, HRGN rgn, BOOL) -> int { return ::SetWindowRgn(w, rgn, FALSE); });

    static constexpr UINT twoLayouts = WM_APP + 52;
    static WNDPROC previous = nullptr;
    static Overlay* held = nullptr;
    static COLORREF card = 0;
    held = &ov;
    previous = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
        h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m != twoLayouts) return ::CallWindowProcW(previous, w, m, wp, lp);
            held->handle(timerMsg("timer.start", "grow", "Grow", 300));  // the small card
            held->handle(timerMsg("timer.update", "grow", "", 5));       // the big one
            card = held->accent() ? colAccent : colDark;
            ::KillTimer(w, overlayTickTimer);
            return 0;
        })));
    ::SendMessageW(h, twoLayouts, 0, 0);
    ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    ASSERT_TRUE(rectIs(h, {1424, 16, 1904, 186}));

    // Inside the big card's rounded corners, away from its text; all but the first lie outside
    // the small card's 300 x 96.
    const POINT points[] = {{6, 40}, {474, 40}, {6, 160}, {474, 160}, {240, 166}};
    for (const POINT p : points) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        EXPECT_TRUE(pixelBecomes(1424 + p.x, 16 + p.y, card));
    }
    EXPECT_TRUE(endTimer(ov, "grow"));
}

// A new timer in the phase already shown leaves the window's place and shape alone (each such call
// is a round trip to the X server); a change of phase, or a show after a hide, lays it out.
TEST(OverlayWindow, LaysOutOnlyWhenThePlaceChanges) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    static std::atomic<int> regions{0};
    Stub s(pSetWindowRgn, [](HWND w, HRGN r, BOOL redraw) -> int {
        ++regions;
        return ::SetWindowRgn(w, r, redraw);
    });
    const struct {
        const char* type;
        const char* id;
        std::int64_t secs;
        int layouts;
        RECT rect;
    } steps[] = {
        {"timer.start", "p1", 300, 1, {1604, 16, 1904, 112}},
        {"timer.start", "p2", 400, 0, {1604, 16, 1904, 112}},  // another small card
        {"timer.update", "p2", 5, 1, {1424, 16, 1904, 186}},
        {"timer.start", "p3", 8, 0, {1424, 16, 1904, 186}},  // another big card
        {"timer.start", "p4", 0, 1, {0, 350, 1920, 730}},
        {"timer.cancel", "p4", 0, 0, {0, 350, 1920, 730}},
        {"timer.start", "p5", 0, 1, {0, 350, 1920, 730}},  // shown again after the hide
        {"timer.cancel", "p5", 0, 0, {0, 350, 1920, 730}},
    };
    while (ov.out.tryTake()) {
    }
    for (const auto& st : steps) {
        SCOPED_TRACE(std::string(st.type) + " " + st.id);
        regions = 0;
        ov.post(timerMsg(st.type, st.id, "Place", st.secs));
        if (std::string(st.type) == "timer.start") {
            ASSERT_FALSE(repliesUntil(ov, "ack").empty());
        }
        if (std::string(st.type) == "timer.cancel") {
            EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(h); }));
        } else {
            EXPECT_TRUE(eventually([&] { return rectIs(h, st.rect) && ::IsWindowVisible(h); }));
        }
        // The overlay thread answers a sent message only between wake-ups: the one above is over.
        DWORD_PTR ignored = 0;
        ASSERT_TRUE(::SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored));
        EXPECT_EQ(regions, st.layouts);
    }
}

TEST(OverlayWindow, EachPhaseHasItsPlaceStylesAndColours) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();

    ov.post(timerMsg("timer.start", "t1", "Homework & piano", 125));
    ASSERT_TRUE(eventually([&] {
        return ::IsWindowVisible(h) && rectIs(h, {1604, 16, 1904, 112});
    })) << windowRect(h).left
        << "," << windowRect(h).top;
    EXPECT_EQ(exStyle(h) & 0x080800A8, 0x080800A8);  // click-through card
    EXPECT_TRUE(pixelBecomes(1608, 64, colDark));
    EXPECT_TRUE(pixelBecomes(1900, 64, colDark));
    // The rounded corner leaves the screen's very corner pixel of the card uncovered.
    EXPECT_FALSE(similar(screenPixel(1604, 16), colDark));
    EXPECT_NE(::GetForegroundWindow(), h);
    EXPECT_NE(::GetActiveWindow(), h);

    ov.post(timerMsg("timer.update", "t1", "", 5));
    ASSERT_TRUE(eventually([&] { return rectIs(h, {1424, 16, 1904, 186}); }));
    EXPECT_EQ(exStyle(h) & wsExTransp, wsExTransp);
    // The big card alternates with the wall clock's 400 ms slots: even slot accent, odd dark.
    EXPECT_TRUE(pixelBecomes(1430, 100, colAccent));
    advance(400ms);
    EXPECT_TRUE(pixelBecomes(1430, 100, colDark));
    advance(400ms);
    EXPECT_TRUE(pixelBecomes(1430, 100, colAccent));

    ov.post(timerMsg("timer.update", "t1", "", 0));
    ASSERT_TRUE(eventually([&] { return rectIs(h, {0, 350, 1920, 730}); }));
    EXPECT_EQ(exStyle(h) & wsExTransp, 0);  // the banner takes clicks
    EXPECT_EQ(exStyle(h) & (wsExTopmost | wsExNoActive | wsExLayered), wsExTopmost | wsExNoActive | wsExLayered);
    EXPECT_TRUE(pixelBecomes(4, 354, colAccent));  // square corners on the banner
    EXPECT_TRUE(pixelBecomes(1916, 726, colAccent));
    // The "Got it" button at (870, 268)-(1050, 324) in the window, white near its corners.
    EXPECT_TRUE(pixelBecomes(872, 350 + 270, colWhite));
    EXPECT_TRUE(pixelBecomes(1047, 350 + 321, colWhite));
    EXPECT_TRUE(similar(screenPixel(868, 350 + 270), colAccent));
    EXPECT_NE(::GetForegroundWindow(), h);

    EXPECT_TRUE(endTimer(ov, "t1"));
}

// GetDpiForWindow as the system answers it after a change of scale, for the overlay window only:
// Wine's answer stays the prefix's own.
std::atomic<UINT> overlayDpi{96};
decltype(&::GetDpiForWindow) realDpi = nullptr;
UINT WINAPI scriptedDpi(HWND h) { return h == overlayWindow() ? overlayDpi.load() : realDpi(h); }

struct ScriptedDpi {
    ScriptedDpi() { realDpi = pGetDpiForWindow.address(); }
    ~ScriptedDpi() { overlayDpi = 96; }
    Stub<decltype(pGetDpiForWindow)> stub{pGetDpiForWindow, scriptedDpi};
};

// What the system does when the user changes the scale while the agent runs: the window's DPI
// becomes the new one, then WM_DPICHANGED brings it with the window's rectangle scaled about its
// corner, which the card would spill off the screen with.
void changeDpi(HWND h, UINT dpi) {
    overlayDpi = dpi;
    RECT suggested = windowRect(h);
    suggested.right = suggested.left + (suggested.right - suggested.left) * static_cast<LONG>(dpi) / 96;
    suggested.bottom = suggested.top + (suggested.bottom - suggested.top) * static_cast<LONG>(dpi) / 96;
    ::SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

TEST(OverlayWindow, AChangeOfScaleLaysOutAndPaintsAtTheNewScale) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    ScriptedDpi dpi;
    ov.post(timerMsg("timer.start", "dpi", "Scaled", 125));
    ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(h) && rectIs(h, {1604, 16, 1904, 112}); }));

    // 96 to 144 dpi with a card shown: 450 x 144, 24 from the top and right edges.
    changeDpi(h, 144);
    EXPECT_TRUE(rectIs(h, {1446, 24, 1896, 168})) << windowRect(h).left << "," << windowRect(h).top;
    EXPECT_TRUE(pixelBecomes(1452, 96, colDark));
    // The banner at the new scale: "Got it" is at (825, 402)-(1095, 486) in the window.
    ov.post(timerMsg("timer.update", "dpi", "", 0));
    ASSERT_TRUE(eventually([&] { return rectIs(h, {0, 255, 1920, 825}); }));
    EXPECT_TRUE(pixelBecomes(828, 255 + 405, colWhite));
    EXPECT_TRUE(pixelBecomes(1092, 255 + 483, colWhite));
    EXPECT_TRUE(similar(screenPixel(822, 255 + 405), colAccent));
    EXPECT_TRUE(similar(screenPixel(1092, 255 + 489), colAccent));

    // Back to 96 while hidden: the next card is laid out at 96 from the start.
    ASSERT_TRUE(endTimer(ov, "dpi"));
    changeDpi(h, 96);
    EXPECT_FALSE(::IsWindowVisible(h));
    ov.post(timerMsg("timer.start", "dpi", "Scaled", 125));
    EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(h) && rectIs(h, {1604, 16, 1904, 112}); }));
    EXPECT_TRUE(endTimer(ov, "dpi"));
}

// A hidden popup that never moves may never be sent WM_DPICHANGED: the scale the system answers is
// read at every layout and paint, so the next phase is laid out and painted at it.
TEST(OverlayWindow, ANewScaleWithoutTheMessageIsTakenAtTheNextLayout) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    ScriptedDpi dpi;
    const struct {
        UINT dpi;
        std::int64_t secs;
        RECT rect;
        POINT inside;  // on the screen, away from the text
        COLORREF color;
    } steps[] = {
        {96, 300, {1604, 16, 1904, 112}, {1608, 64}, colDark},
        {144, 0, {0, 255, 1920, 825}, {828, 255 + 405}, colWhite},  // "Got it" at 1.5
        {120, 300, {1525, 20, 1900, 140}, {1530, 80}, colDark},     // the small card at 1.25
        {96, 0, {0, 350, 1920, 730}, {872, 350 + 270}, colWhite},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.dpi);
        overlayDpi = st.dpi;
        ov.post(timerMsg("timer.start", "quiet-dpi", "Scaled", st.secs));
        EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(h) && rectIs(h, st.rect); }))
            << windowRect(h).left << "," << windowRect(h).top << " " << windowRect(h).right << ","
            << windowRect(h).bottom;
        EXPECT_TRUE(pixelBecomes(st.inside.x, st.inside.y, st.color));
    }
    EXPECT_TRUE(endTimer(ov, "quiet-dpi"));
}

TEST(OverlayWindow, ReleaseOnGotItDismissesAndElsewhereNot) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    while (ov.out.tryTake()) {
    }
    ov.post(timerMsg("timer.start", "done1", "Time for bed", 0));
    ASSERT_TRUE(eventually([&] { return rectIs(h, {0, 350, 1920, 730}) && ::IsWindowVisible(h); }));
    ASSERT_TRUE(pixelBecomes(872, 620, colWhite));  // painted, so the button's place is known
    repliesUntil(ov, "ack");

    // Beside the button, on its right edge and on its bottom edge: nothing. A restart of the same
    // timer after them is handled in order, so its "ack" shows that nothing came before it.
    for (auto [x, y] : {std::pair{860, 300}, {1050, 300}, {900, 324}, {900, 267}, {869, 300}}) {
        ::PostMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    }
    ov.post(timerMsg("timer.start", "done1", "", 0));
    auto replies = repliesUntil(ov, "ack");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(::IsWindowVisible(h));

    ::PostMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(1049, 323));
    replies = repliesUntil(ov, "dismiss");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].TimerID, "done1");
    EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(h); }));
}

TEST(OverlayWindow, ReleaseCoordinatesAreSigned16Bit) {
    const Rect box{-10, -10, 10, 10};
    const struct {
        LPARAM lParam;
        bool hit;
    } cases[] = {
        {static_cast<LPARAM>(0xFFFFFFFF), true},          // (-1, -1)
        {static_cast<LPARAM>(0x0000FFFF), true},          // (-1, 0), not 65535
        {static_cast<LPARAM>(0xFFF6FFF6), true},          // (-10, -10): left/top edges are inside
        {static_cast<LPARAM>(0x000A0000), false},         // y = 10: bottom edge outside
        {static_cast<LPARAM>(0x0000000A), false},         // x = 10: right edge outside
        {static_cast<LPARAM>(0xFFF5FFFF), false},         // y = -11
        {static_cast<LPARAM>(0x1234'0000'0000LL), true},  // bits above the low 32 are ignored
    };
    for (const auto& c : cases) EXPECT_EQ(releaseHits(box, c.lParam), c.hit) << std::hex << c.lParam;
    const Rect button{870, 268, 1050, 324};
    EXPECT_FALSE(releaseHits(button, MAKELPARAM(1050, 300)));
    EXPECT_TRUE(releaseHits(button, MAKELPARAM(870, 268)));
}

TEST(OverlayWindow, PlacementByPhaseAndScale) {
    const struct {
        phase p;
        double s;
        int sw, sh;
        Placement want;
    } cases[] = {
        {phaseSmall, 1.0, 1920, 1080, {1604, 16, 300, 96, 24}},
        {phaseBig, 1.0, 1920, 1080, {1424, 16, 480, 170, 24}},
        {phaseVrel, 1.0, 1920, 1080, {0, 350, 1920, 380, 0}},
        {phaseSmall, 1.25, 2560, 1440, {2165, 20, 375, 120, 30}},
        {phaseBig, 1.25, 2560, 1440, {1940, 20, 600, 212, 30}},
        {phaseVrel, 1.25, 2560, 1440, {0, 482, 2560, 475, 0}},
        {phaseVrel, 1.0, 800, 301, {0, -39, 800, 380, 0}},  // truncated toward zero
        {phaseHidden, 1.0, 1920, 1080, {0, 0, 0, 0, 24}},
    };
    for (const auto& c : cases) {
        const Placement got = placement(c.p, c.s, c.sw, c.sh);
        EXPECT_EQ(got, c.want) << c.p << " " << c.s << ": " << got.x << "," << got.y << " " << got.w << "x" << got.h;
    }
}

TEST(OverlayWindow, ClickOnACardFallsThroughToTheWindowBelow) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();

    // A plain window under the card's place that counts the clicks it gets.
    static std::atomic<int> below{0};
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_LBUTTONUP) ++below;
        return ::DefWindowProcW(w, m, wp, lp);
    };
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"vrelBelow";
    ::RegisterClassExW(&wc);
    HWND under = ::CreateWindowExW(0, L"vrelBelow", L"below", WS_POPUP | WS_VISIBLE, 1300, 0, 620, 300, nullptr,
                                   nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(under);

    ov.post(timerMsg("timer.start", "card", "Card", 300));
    ASSERT_TRUE(eventually([&] { return rectIs(h, {1604, 16, 1904, 112}) && ::IsWindowVisible(h); }));
    ASSERT_TRUE(pixelBecomes(1700, 64, colDark));

    ::SetCursorPos(1700, 64);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(::SendInput(2, in, sizeof(INPUT)), 2u);

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    MSG m;
    while (below == 0 && std::chrono::steady_clock::now() < deadline) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
    }
    EXPECT_EQ(below, 1);
    EXPECT_EQ(ov.currentPhase(), phaseSmall);
    EXPECT_NE(::GetForegroundWindow(), h);
    ::DestroyWindow(under);
    ov.post(timerMsg("timer.cancel", "card", "", 0));
}

TEST(OverlayWindow, RealClickOnGotItDismissesWithoutActivating) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    while (ov.out.tryTake()) {
    }
    ov.post(timerMsg("timer.start", "click", "Click me", 0));
    ASSERT_TRUE(eventually([&] { return rectIs(h, {0, 350, 1920, 730}) && ::IsWindowVisible(h); }));
    ASSERT_TRUE(pixelBecomes(872, 620, colWhite));
    repliesUntil(ov, "ack");

    ::SetCursorPos(960, 350 + 296);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(::SendInput(2, in, sizeof(INPUT)), 2u);

    const auto replies = repliesUntil(ov, "dismiss");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().TimerID, "click");
    EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(h); }));
    EXPECT_NE(::GetForegroundWindow(), h);
}

TEST(OverlayWindow, MessagesWithNulAndAmpersandsAreDrawnAndTheThreadLivesOn) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    while (ov.out.tryTake()) {
    }
    const std::string withNul("a\0b && c", 8);
    ov.post(timerMsg("timer.start", "nul", withNul.c_str(), 90));
    Msg m = timerMsg("timer.start", "nul2", "", 0);
    m.Message = withNul;
    ov.post(m);
    ASSERT_TRUE(eventually([&] { return rectIs(h, {0, 350, 1920, 730}); }));
    ASSERT_TRUE(pixelBecomes(872, 620, colWhite));
    // Painting went through; the thread still handles messages.
    EXPECT_TRUE(endTimer(ov, "nul2"));
    std::vector<Msg> acks;
    eventually([&] {
        while (auto r = ov.out.tryTake()) acks.push_back(*r);
        return acks.size() >= 2;
    });
    EXPECT_EQ(acks.size(), 2u);
}

// The card stays above topmost windows that come later, yet a tick with nothing above it makes no
// raise (each is a restack in the window manager).
TEST(OverlayWindow, ACardRaisesItselfOnlyOverALaterTopmostWindow) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    // In Windows' own z-order (a click-through card is not found by WindowFromPoint).
    auto onTop = [h] { return ::GetWindow(h, GW_HWNDPREV) == nullptr; };
    ov.post(timerMsg("timer.start", "top", "On top", 300));
    ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(h) && onTop(); }));

    CallCounts calls;
    TimerCounter ticks(h);
    const auto seen = ticks.next(ticks.count(), 4, 5s);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(CallCounts::moves, 0) << "ticks raised a card that nothing covered";

    const HWND later = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"later", WS_POPUP | WS_VISIBLE,
                                         1600, 0, 320, 200, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(later);
    ::SetWindowPos(later, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ASSERT_EQ(::GetWindow(h, GW_HWNDPREV), later);
    EXPECT_TRUE(eventually(onTop)) << "the card stayed under the later window";
    EXPECT_GE(CallCounts::moves, 1);
    ::DestroyWindow(later);
    EXPECT_TRUE(endTimer(ov, "top"));
}

// What GetWindow answers for the window above the overlay once the overlay was placed beneath
// the pairing window. Wine can lift the overlay above it again after the next WM_PAINT, with no
// call of the agent's; Windows keeps the order that SetWindowPos set.
HWND pairingAbove = nullptr;
decltype(&::GetWindow) realGetWindow = nullptr;
HWND WINAPI beneathPairing(HWND h, UINT cmd) {
    return h == overlayWindow() && cmd == GW_HWNDPREV ? pairingAbove : realGetWindow(h, cmd);
}

// A timer that starts and runs out while the pairing window is open: the card and then the banner
// are placed directly beneath it, and the ticks that find nothing but it above them do not raise
// the banner again (each raise would be a move, four times a second).
TEST(OverlayWindow, ACardOrBannerLaidOutWhileThePairingWindowIsOpenStaysBeneathIt) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    // A refused token opens the pairing window before any timer.
    test::Dialog d("This device is not paired.\n");
    ASSERT_TRUE(d.hwnd);
    const RECT r = windowRect(d.hwnd);
    const POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};

    CallCounts calls;
    ov.post(timerMsg("timer.start", "zb", "Bed time", 2));
    ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(h) && rectIs(h, {1424, 16, 1904, 186}); }));
    EXPECT_EQ(CallCounts::lastAfter.load(), d.hwnd) << "the card was placed above the pairing window";
    advance(3s);
    ASSERT_TRUE(eventually([&] { return rectIs(h, {0, 350, 1920, 730}); }));
    EXPECT_EQ(CallCounts::lastAfter.load(), d.hwnd) << "the banner was placed above the pairing window";

    {
        pairingAbove = d.hwnd;
        realGetWindow = pGetWindow.address();
        Stub order(pGetWindow, beneathPairing);
        TimerCounter ticks(h);
        CallCounts::moves = 0;
        ASSERT_EQ(ticks.next(ticks.count(), 4, 5s).size(), 4u);
        EXPECT_EQ(CallCounts::moves, 0) << "ticks raised the banner beneath the pairing window";
    }
    EXPECT_EQ(exStyle(h) & wsExTopmost, wsExTopmost);

    // Closed: the banner is on top where the window was, and keeps re-raising itself.
    ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(d.answer());
    auto topAt = [](POINT p) { return ::GetAncestor(::WindowFromPoint(p), GA_ROOT); };
    EXPECT_TRUE(eventually([&] { return topAt(centre) == h; }));
    EXPECT_EQ(exStyle(h) & wsExTopmost, wsExTopmost);

    EXPECT_TRUE(endTimer(ov, "zb"));
}

// A scripted stand-in for the annotation service and NotifyWinEvent: Wine has neither live
// regions nor IAccPropServices annotations, so the calls the agent makes are recorded as lines.
std::mutex spokenMu;
std::vector<std::string> spoken;

void record(std::string line) {
    std::lock_guard g(spokenMu);
    spoken.push_back(std::move(line));
}

std::size_t spokenCount() {
    std::lock_guard g(spokenMu);
    return spoken.size();
}

std::vector<std::string> takeSpoken() {
    std::lock_guard g(spokenMu);
    return std::exchange(spoken, {});
}

std::string objectOf(HWND hwnd, DWORD idObject, DWORD idChild) {
    std::string s = hwnd == overlayWindow() ? "overlay" : "other";
    if (static_cast<LONG>(idObject) != OBJID_CLIENT) s += " object " + std::to_string(static_cast<LONG>(idObject));
    if (idChild != CHILDID_SELF) s += " child " + std::to_string(idChild);
    return s;
}

class RecordedPropServices final : public IAccPropServices {
public:
    HRESULT WINAPI QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG WINAPI AddRef() override { return 2; }
    ULONG WINAPI Release() override { return 1; }
    HRESULT WINAPI SetHwndPropStr(HWND hwnd, DWORD idObject, DWORD idChild, MSAAPROPID prop, LPCWSTR str) override {
        record(objectOf(hwnd, idObject, idChild) + (prop == nameProperty ? " Name " : " ? ") + utf8(str));
        return S_OK;
    }
    HRESULT WINAPI SetHwndProp(HWND hwnd, DWORD idObject, DWORD idChild, MSAAPROPID prop, VARIANT var) override {
        const bool live = prop == liveSettingProperty && var.vt == VT_I4;
        record(objectOf(hwnd, idObject, idChild) + (live ? " LiveSetting " + std::to_string(var.lVal) : " ?"));
        return S_OK;
    }
    // Nothing else is expected of the service.
    HRESULT WINAPI SetPropValue(const BYTE*, DWORD, MSAAPROPID, VARIANT) override { return unexpected(); }
    HRESULT WINAPI SetPropServer(const BYTE*, DWORD, const MSAAPROPID*, int, IAccPropServer*, AnnoScope) override {
        return unexpected();
    }
    HRESULT WINAPI ClearProps(const BYTE*, DWORD, const MSAAPROPID*, int) override { return unexpected(); }
    HRESULT WINAPI SetHwndPropServer(HWND, DWORD, DWORD, const MSAAPROPID*, int, IAccPropServer*, AnnoScope) override {
        return unexpected();
    }
    HRESULT WINAPI ClearHwndProps(HWND, DWORD, DWORD, const MSAAPROPID*, int) override { return unexpected(); }
    HRESULT WINAPI ComposeHwndIdentityString(HWND, DWORD, DWORD, BYTE**, DWORD*) override { return unexpected(); }
    HRESULT WINAPI DecomposeHwndIdentityString(const BYTE*, DWORD, HWND*, DWORD*, DWORD*) override {
        return unexpected();
    }
    HRESULT WINAPI SetHmenuProp(HMENU, DWORD, MSAAPROPID, VARIANT) override { return unexpected(); }
    HRESULT WINAPI SetHmenuPropStr(HMENU, DWORD, MSAAPROPID, LPCWSTR) override { return unexpected(); }
    HRESULT WINAPI SetHmenuPropServer(HMENU, DWORD, const MSAAPROPID*, int, IAccPropServer*, AnnoScope) override {
        return unexpected();
    }
    HRESULT WINAPI ClearHmenuProps(HMENU, DWORD, const MSAAPROPID*, int) override { return unexpected(); }
    HRESULT WINAPI ComposeHmenuIdentityString(HMENU, DWORD, BYTE**, DWORD*) override { return unexpected(); }
    HRESULT WINAPI DecomposeHmenuIdentityString(const BYTE*, DWORD, HMENU*, DWORD*) override { return unexpected(); }

private:
    static HRESULT unexpected() {
        record("unexpected call");
        return E_NOTIMPL;
    }
};

RecordedPropServices recordedServices;

void WINAPI recordEvent(DWORD event, HWND hwnd, LONG idObject, LONG idChild) {
    std::string name = event == eventObjectLiveRegionChanged ? "LiveRegionChanged" : std::to_string(event);
    record(objectOf(hwnd, static_cast<DWORD>(idObject), static_cast<DWORD>(idChild)) + " event " + name);
}

TEST(OverlayAccess, WindowTextAtEachPhaseAndALiveRegionAtEachMoment) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    const PropServicesMaker system = replacePropServices([]() -> IAccPropServices* { return &recordedServices; });
    Stub notify(pNotifyWinEvent, recordEvent);
    takeSpoken();

    ov.post(timerMsg("timer.start", "sp1", "Reading", 125));
    ASSERT_TRUE(eventually([&] { return test::windowText(h) == L"Reading, 2 minutes 5 seconds left"; }))
        << utf8(test::windowText(h));
    // Annotation first, then the event that makes a screen reader read it.
    std::vector<std::string> want{
        "overlay Name Reading, 2 minutes 5 seconds left",
        "overlay LiveSetting 1",
        "overlay event LiveRegionChanged",
    };
    EXPECT_TRUE(eventually([] { return spokenCount() >= 3; }));
    EXPECT_EQ(takeSpoken(), want);

    // Within the minute the text follows the card, unannounced; the annotated Name keeps up with it.
    advance(2s);
    EXPECT_TRUE(eventually([&] { return test::windowText(h) == L"Reading, 2 minutes 3 seconds left"; }));
    EXPECT_TRUE(eventually([] { return spokenCount() >= 1; }));
    EXPECT_EQ(takeSpoken(), std::vector<std::string>{"overlay Name Reading, 2 minutes 3 seconds left"});

    // The whole minute, and the start of the last ten seconds: polite.
    advance(3s);
    EXPECT_TRUE(eventually([&] { return test::windowText(h) == L"Reading, 2 minutes left"; }));
    want = {"overlay Name Reading, 2 minutes left", "overlay LiveSetting 1", "overlay event LiveRegionChanged"};
    EXPECT_TRUE(eventually([] { return spokenCount() >= 3; }));
    EXPECT_EQ(takeSpoken(), want);

    ov.post(timerMsg("timer.update", "sp1", "", 10));
    EXPECT_TRUE(eventually([&] { return test::windowText(h) == L"Reading, 10 seconds left"; }));
    want = {"overlay Name Reading, 10 seconds left", "overlay LiveSetting 1", "overlay event LiveRegionChanged"};
    EXPECT_TRUE(eventually([] { return spokenCount() >= 3; }));
    EXPECT_EQ(takeSpoken(), want);

    // Zero: assertive.
    ov.post(timerMsg("timer.update", "sp1", "", 0));
    EXPECT_TRUE(eventually([&] { return test::windowText(h) == L"Time is up: Reading"; }));
    want = {"overlay Name Time is up: Reading", "overlay LiveSetting 2", "overlay event LiveRegionChanged"};
    EXPECT_TRUE(eventually([] { return spokenCount() >= 3; }));
    EXPECT_EQ(takeSpoken(), want);

    // Gone: the window's text is its title again, and nothing is announced.
    ov.post(timerMsg("timer.cancel", "sp1", "", 0));
    EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(h) && test::windowText(h) == L"vrel"; }));
    EXPECT_TRUE(eventually([] { return spokenCount() >= 1; }));
    EXPECT_EQ(takeSpoken(), std::vector<std::string>{"overlay Name vrel"});
    replacePropServices(system);
}

// Wine cannot turn high contrast on (SPI_SETHIGHCONTRAST fails there), so the setting is answered
// by a stand-in; the colours are the system's own.
using SpiFn = decltype(&::SystemParametersInfoW);
SpiFn realSpi = nullptr;
std::atomic<DWORD> highContrastFlags{HCF_HIGHCONTRASTON | HCF_AVAILABLE};

BOOL WINAPI highContrastSpi(UINT action, UINT param, PVOID data, UINT winIni) {
    if (action != SPI_GETHIGHCONTRAST) return realSpi(action, param, data, winIni);
    auto* hc = static_cast<HIGHCONTRASTW*>(data);
    if (!hc || hc->cbSize != sizeof(HIGHCONTRASTW) || param != sizeof(HIGHCONTRASTW)) return FALSE;
    hc->dwFlags = highContrastFlags;
    hc->lpszDefaultScheme = nullptr;
    return TRUE;
}

TEST(OverlayAccess, HighContrastDrawsInTheSystemColoursFromTheNextPaint) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    const COLORREF window = ::GetSysColor(COLOR_WINDOW), windowText = ::GetSysColor(COLOR_WINDOWTEXT),
                   highlight = ::GetSysColor(COLOR_HIGHLIGHT), btnFace = ::GetSysColor(COLOR_BTNFACE);
    ASSERT_FALSE(similar(window, windowText));
    ASSERT_FALSE(similar(highlight, windowText));

    ov.post(timerMsg("timer.start", "hc1", "Homework", 125));
    ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(h) && rectIs(h, {1604, 16, 1904, 112}); }));
    ASSERT_TRUE(pixelBecomes(1608, 64, colDark));

    realSpi = pSystemParametersInfoW.address();
    {
        Stub spi(pSystemParametersInfoW, highContrastSpi);
        // A system that offers high contrast but has it off keeps the agent's own colours.
        highContrastFlags = HCF_AVAILABLE;
        CallCounts calls;
        ::SendMessageW(h, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
        ASSERT_TRUE(eventually([] { return CallCounts::paints >= 2; }));
        EXPECT_TRUE(similar(screenPixel(1608, 64), colDark));

        highContrastFlags = HCF_HIGHCONTRASTON | HCF_AVAILABLE;
        ::SendMessageW(h, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
        EXPECT_TRUE(pixelBecomes(1608, 64, window));
        // A 2-pixel frame in the text colour just inside the card's edge.
        EXPECT_TRUE(similar(screenPixel(1604, 64), windowText));
        EXPECT_TRUE(similar(screenPixel(1605, 64), windowText));
        EXPECT_TRUE(similar(screenPixel(1903, 64), windowText));
        EXPECT_TRUE(similar(screenPixel(1750, 111), windowText));
        EXPECT_TRUE(similar(screenPixel(1606, 64), window));

        ov.post(timerMsg("timer.update", "hc1", "", 0));
        ASSERT_TRUE(eventually([&] { return rectIs(h, {0, 350, 1920, 730}); }));
        EXPECT_TRUE(pixelBecomes(4, 354, highlight));
        EXPECT_TRUE(similar(screenPixel(0, 500), windowText));
        EXPECT_TRUE(similar(screenPixel(1, 500), windowText));
        EXPECT_TRUE(similar(screenPixel(1919, 729), windowText));
        EXPECT_TRUE(similar(screenPixel(2, 500), highlight));
        // "Got it" in the button colours.
        EXPECT_TRUE(similar(screenPixel(872, 350 + 270), btnFace));
        EXPECT_TRUE(similar(screenPixel(1047, 350 + 321), btnFace));
    }
    // Back to the agent's own colours when the theme goes.
    ::SendMessageW(h, WM_THEMECHANGED, 0, 0);
    EXPECT_TRUE(pixelBecomes(4, 354, colAccent));
    EXPECT_TRUE(pixelBecomes(872, 350 + 270, colWhite));
    EXPECT_TRUE(similar(screenPixel(0, 500), colAccent));

    EXPECT_TRUE(endTimer(ov, "hc1"));
}

// "Show animations in Windows" is a real setting under Wine; the prefix's own value is put back.
TEST(OverlayAccess, NoFlashingWithAnimationsOff) {
    Overlay& ov = overlay();
    const HWND h = overlayWindow();
    BOOL was = TRUE;
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &was, 0));
    ASSERT_TRUE(::SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0, reinterpret_cast<PVOID>(FALSE), 0));

    ov.post(timerMsg("timer.start", "calm1", "", 8));
    ASSERT_TRUE(eventually([&] { return rectIs(h, {1424, 16, 1904, 186}); }));
    ASSERT_TRUE(pixelBecomes(1430, 100, colAccent));
    // Slots of both parities go by, each seen after at least two repaints: always the accent.
    std::string seen;
    {
        TimerCounter ticks(h);
        for (int i = 0; i < 4; ++i) {
            advance(400ms);
            // WM_PAINT comes before WM_TIMER: by the third tick the first two have been painted.
            if (ticks.next(ticks.count(), 3, 5s).size() != 3u) {
                ADD_FAILURE() << "the card stopped ticking";
                break;  // the prefix's setting is still put back
            }
            seen += similar(screenPixel(1430, 100), colAccent) ? 'A' : '.';
        }
    }
    EXPECT_EQ(seen, "AAAA");
    EXPECT_EQ(rectIs(h, {1424, 16, 1904, 186}), true) << "still the big card";

    ::SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0, reinterpret_cast<PVOID>(static_cast<INT_PTR>(was)), 0);
    // With animations on again the same card flashes.
    advance(400ms);
    EXPECT_TRUE(pixelBecomes(1430, 100, colDark));
    EXPECT_TRUE(endTimer(ov, "calm1"));
}

}  // namespace
}  // namespace vrel::win
