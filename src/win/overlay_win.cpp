#include "win/overlay_win.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/calls_win.h"
#include "win/access_win.h"
#include "win/chime_win.h"

namespace vrel::win {

namespace {

Overlay* ov = nullptr;
HWND overlayHwnd = nullptr;
Rect gotIt{};  // where "Got it" was last painted, client coordinates; overlay thread only
std::atomic<HWND> keptAbove{nullptr};
std::optional<Placement> shownAt;  // where the window is shown; empty while hidden; overlay thread only
double overlayScale = 1.0;         // the scale the cached fonts were made at; overlay thread only
constexpr UINT_PTR tickTimer = overlayTickTimer;
constexpr UINT tickMillis = 250;
// The chime starts from a one-shot timer of the shortest period (USER_TIMER_MINIMUM): WM_TIMER is
// the last message the loop takes, after the posted ones and WM_PAINT, so the sound never stands
// between the "ack" and the link thread, nor in front of the draw. Asked again before it fires, it
// fires once: a burst chimes once.
constexpr UINT_PTR chimeTimer = overlayChimeTimer;
constexpr UINT chimeDelayMillis = 10;
Overlay::Chime chimeNow;  // the sound itself; set once, before the thread starts

// A raise keeps the card above topmost windows that came later; within most of a tick of the last
// one, it adds nothing the eye can see. The steady ticks, a little early or late under load, each
// still look, but raise only when a window is above the overlay: a raise is the dearest call a
// tick makes (a move in the window manager's stack), asking what is above costs one question.
constexpr auto raiseGap = std::chrono::milliseconds(tickMillis - 50);
std::chrono::steady_clock::time_point lastRaise{};  // NOLINT(cert-err58-cpp): constant; overlay thread only
bool paintPending = false;                          // invalidated, WM_PAINT not handled yet
bool ticking = false;                               // inside the tick's WM_TIMER
BackBuffer backBuffer;                              // what a paint draws into; overlay thread only

// Everything a render's pixels depend on. When it has not changed since the back buffer was drawn,
// a repaint copies the buffer again and draws nothing: most ticks of a small card change nothing.
struct Drawn {
    std::uint64_t buffer;  // the back buffer's generation
    phase p;
    std::string count, message;
    bool accent;
    Palette pal;
    double scale;
    friend bool operator==(const Drawn&, const Drawn&) = default;
};
std::optional<Drawn> drawn;  // what the back buffer holds; overlay thread only
// Read once and kept until they can have changed, so that a steady tick asks the system nothing but
// what it must: the client area until WM_SIZE says it changed; the colours until a setting, the
// theme or a system colour changes.
std::optional<Rect> clientArea;   // overlay thread only
std::optional<Palette> colours;   // overlay thread only

// The fonts the card and the banner draw with, made once per size and weight at the current scale.
struct CachedFont {
    int size, weight;
    unique_font font;
};
std::vector<CachedFont> fonts;  // overlay thread only; emptied when the scale changes

HFONT cachedFont(int size, int weight) {
    for (const CachedFont& f : fonts) {
        if (f.size == size && f.weight == weight) return f.font.get();
    }
    fonts.push_back({size, weight, unique_font(font(size, weight))});
    return fonts.back().font.get();
}

class WindowView final : public OverlayView {
public:
    void draw(bool relayout) override { win::draw(relayout); }
    void hideWindow() override { win::hideWindow(); }
    void wake() override { call(pPostMessageW, overlayHwnd, wmApp, 0, 0); }
    void startTicking() override { call(pSetTimer, overlayHwnd, tickTimer, tickMillis, nullptr); }
    // A WM_TIMER already queued still arrives; with no countdown its tick does nothing.
    void stopTicking() override { call(pKillTimer, overlayHwnd, tickTimer); }
    void describe(std::string_view sentence) override {
        call(pSetWindowTextW, overlayHwnd, str(sentence));
        renamed(overlayHwnd, sentence);
    }
    void announce(std::string_view sentence, Liveness how) override { win::announce(overlayHwnd, sentence, how); }
};

void overlayThread(std::promise<void> ready) {
    // No CS_OWNDC or CS_CLASSDC: a layered window cannot have either, so the tick paints through a
    // common DC that it gets and releases on this thread.
    const wchar_t* cls = registerClass("vrelOverlay", overlayProc);
    overlayHwnd = call(pCreateWindowExW, wsExTopmost | wsExToolWin | wsExTransp | wsExLayered | wsExNoActive,
                       cls, str("vrel"), wsPopup, 0, 0, 1, 1, nullptr, nullptr,
                       call(pGetModuleHandleW, nullptr), nullptr);
    if (!overlayHwnd) {
        // No window, no message loop: post must not wait for a thread that never takes from `in`.
        ov->windowMissing("cannot create its window: error " + std::to_string(pGetLastError()));
        ready.set_value();
        return;
    }
    call(pSetLayeredWindowAttributes, overlayHwnd, 0, 235, lwaAlpha);
    // The tick timer is set by the controller while a countdown is shown, not here: an agent with
    // nothing on screen never wakes for it.
    ready.set_value();
    messageLoop(nullptr);
}

}  // namespace

Overlay& startOverlay(Overlay::Clock clock, Overlay::Chime chimeFn, Overlay::WallClock wall) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // The controller, its view and the thread live until the process ends: the thread is
        // blocked in GetMessageW and may still be ticking while static destructors run, so none of
        // them is ever destroyed or joined.
        chimeNow = chimeFn ? std::move(chimeFn) : [] { chime(); };
        ov = new Overlay(std::move(clock), [] { call(pSetTimer, overlayHwnd, chimeTimer, chimeDelayMillis, nullptr); },
                         new WindowView, std::move(wall));
        ov->setAnimations(animationsOn);
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        std::thread(overlayThread, std::move(ready)).detach();
        started.wait();
    });
    return *ov;
}

HWND overlayWindow() { return overlayHwnd; }

void keepAboveOverlay(HWND above) { keptAbove.store(above); }

namespace {

// The window's scale as the system answers now, read at every layout and paint: Windows does not
// always send WM_DPICHANGED to a hidden popup that never moves. The fonts of another scale go.
double currentScale() {
    const double s = dpiScale(overlayHwnd);
    if (s != overlayScale) {
        overlayScale = s;
        fonts.clear();
    }
    return s;
}

// Asks for one WM_PAINT of the whole client area; draws until it comes add nothing.
void invalidate() {
    call(pInvalidateRect, overlayHwnd, nullptr, FALSE);
    paintPending = true;
}

// Nothing but the window kept above, if any, is above the overlay in the z-order.
bool onTop() {
    const HWND above = call(pGetWindow, overlayHwnd, gwHwndPrev);
    return !above || above == keptAbove.load();
}

// SetWindowPos at the top of the topmost windows, or directly beneath the window kept above.
void placeOnTop(int x, int y, int w, int h, UINT flags) {
    lastRaise = std::chrono::steady_clock::now();
    const HWND above = keptAbove.load();
    if (above && call(pSetWindowPos, overlayHwnd, above, x, y, w, h, flags)) return;
    // No such window, or it was destroyed after it was read.
    call(pSetWindowPos, overlayHwnd, hwndTopmost, x, y, w, h, flags);
}

}  // namespace

Placement placement(phase p, double s, int sw, int sh) {
    auto n = [s](int v) { return static_cast<std::int64_t>(v * s); };
    const std::int64_t margin = n(16);
    switch (p) {
        case phaseSmall:
            return {sw - n(300) - margin, margin, n(300), n(96), static_cast<int>(n(24))};
        case phaseBig:
            return {sw - n(480) - margin, margin, n(480), n(170), static_cast<int>(n(24))};
        case phaseVrel:
            return {0, (sh - n(380)) / 2, sw, n(380), 0};
        default:
            return {0, 0, 0, 0, static_cast<int>(n(24))};
    }
}

bool releaseHits(const Rect& r, LPARAM lParam) {
    const auto bits = static_cast<std::uint64_t>(lParam);
    const int x = static_cast<std::int16_t>(bits & 0xFFFF);
    const int y = static_cast<std::int16_t>((bits >> 16) & 0xFFFF);
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

LRESULT CALLBACK overlayProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case wmPaint:
            paint();
            return 0;
        case wmEraseBkgnd:
            return 1;  // paint fills the whole client area itself
        case wmMouseActivate:
            return maNoActivate;
        case wmTimer:
            if (wParam == chimeTimer) {
                call(pKillTimer, overlayHwnd, chimeTimer);
                chimeNow();
            } else {
                ticking = true;
                ov->tick();
                ticking = false;
            }
            return 0;
        case wmLButtonUp:
            if (releaseHits(gotIt, lParam)) ov->dismiss();
            return 0;
        case wmApp:
            ov->handlePending();
            return 0;
        case wmDpiChanged:
            // The window's DPI is already the one in wParam; layout and paint ask for it themselves.
            rescale();
            return 0;
        case wmSize:
            clientArea.reset();
            return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
        case wmSettingChange:
        case wmThemeChanged:
        case wmSysColorChange:
            // High contrast may have come or gone: the next paint reads the colours again.
            colours.reset();
            invalidate();
            return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
        default:
            return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
    }
}

void draw(bool relayout) {
    // A style bit alone does not keep a window on top of later topmost windows. The layout's own
    // SetWindowPos raises it already, so a draw raises it once either way.
    const bool moved = relayout && layout();
    if (!moved && std::chrono::steady_clock::now() - lastRaise >= raiseGap && !onTop()) {
        placeOnTop(0, 0, 0, 0, swpNoSize | swpNoMove | swpNoActivate);
    }
    if (ticking && !moved && !paintPending) {
        // The steady repaint goes straight to a common DC of the window: no invalidation and no
        // WM_PAINT, each a round trip to the window system, four times a second.
        if (const HDC dc = call(pGetDC, overlayHwnd)) {
            render(dc);
            call(pReleaseDC, overlayHwnd, dc);
        }
    } else if (moved || !paintPending) {
        // Wake-ups faster than the window can paint share one WM_PAINT, which paints whatever the
        // state is by then; a window that moved is invalidated whole again, since a pending update
        // region was the old client area.
        invalidate();
    }
}

void rescale() {
    // The card and the banner keep to the screen's edge: their rectangle at the new scale is the
    // placement's, not the suggested one, which is the old rectangle scaled about its corner and
    // would push a corner card off the screen. Hidden, the next layout uses the new scale.
    if (!shownAt) return;
    shownAt.reset();
    layout();
    invalidate();
}

bool layout() {
    const double s = currentScale();
    const int sw = call(pGetSystemMetrics, smCxScreen);
    const int sh = call(pGetSystemMetrics, smCyScreen);
    const Placement pl = placement(ov->currentPhase(), s, sw, sh);

    // Only the banner takes clicks; a card lets them fall through to the window below.
    const LONG_PTR was = call(pGetWindowLongPtrW, overlayHwnd, gwlExStyle);
    LONG_PTR ex = was;
    if (ov->currentPhase() == phaseVrel) {
        ex &= ~static_cast<LONG_PTR>(wsExTransp);
    } else {
        ex |= wsExTransp;
    }
    // A new timer in the phase already shown, at the same screen size and scale, changes nothing.
    if (shownAt == pl && ex == was) return false;
    call(pSetWindowLongPtrW, overlayHwnd, gwlExStyle, ex);

    placeOnTop(static_cast<int>(pl.x), static_cast<int>(pl.y), static_cast<int>(pl.w), static_cast<int>(pl.h),
               swpNoActivate | swpShowWindow);
    // One pixel past the window on each side, or the right and bottom edges lose a line. The
    // system owns the region once it is set.
    HRGN rgn = call(pCreateRoundRectRgn, 0, 0, static_cast<int>(pl.w) + 1, static_cast<int>(pl.h) + 1,
                    pl.corner, pl.corner);
    call(pSetWindowRgn, overlayHwnd, rgn, TRUE);
    shownAt = pl;
    return true;
}

void hideWindow() {
    call(pShowWindow, overlayHwnd, swHide);
    shownAt.reset();
    paintPending = false;  // a hidden window is not painted; showing it again invalidates it whole
}

void fill(HDC hdc, const Rect& r, COLORREF color) {
    unique_brush brush(call(pCreateSolidBrush, color));
    call(pFillRect, hdc, &r, brush.get());
}

void text(HDC hdc, std::string_view s, const Rect& r, int size, int weight, UINT flags) {
    ScopedSelect sel(hdc, cachedFont(size, weight));
    const str w(s);  // NUL characters are dropped; the rest of the text is drawn
    Rect box = r;
    call(pDrawTextW, hdc, w.get(), w.size(), &box, flags | dtNoPrefix);
}

void paint() {
    paintPending = false;
    PaintScope ps(overlayHwnd);
    render(ps.dc());
}

void render(HDC target) {
    const auto& cd = ov->current();
    if (!cd) return;
    if (!clientArea) {
        Rect r{};
        call(pGetClientRect, overlayHwnd, &r);
        clientArea = r;
    }
    const Rect rc = *clientArea;
    // Drawn off screen and copied once; on the window itself when no bitmap can be had.
    const HDC buffered = backBuffer.prepare(target, rc.right, rc.bottom);
    const HDC hdc = buffered ? buffered : target;

    const double s = currentScale();
    auto n = [s](int v) { return scaled(v, s); };

    if (!colours) colours = palette();
    const Palette pal = *colours;
    const bool accent = ov->accent();
    const std::string count = ov->countText();
    const phase p = ov->currentPhase();
    Drawn now{backBuffer.generation(), p, count, cd->message, accent, pal, s};
    if (buffered && drawn == now) {
        backBuffer.copyTo(target);
        return;
    }
    drawn.reset();

    fill(hdc, rc, accent ? pal.accent : pal.card);
    call(pSetBkMode, hdc, TRANSPARENT);
    call(pSetTextColor, hdc, accent ? pal.accentText : pal.cardText);

    const int pad = n(16);
    const Rect inner{rc.left + pad, rc.top + pad / 2, rc.right - pad, rc.bottom - pad / 2};

    if (p == phaseSmall || p == phaseBig) {
        const bool small = p == phaseSmall;
        const int msgH = n(small ? 28 : 44);
        const int msgSize = n(small ? 18 : 28);
        const int countSize = n(small ? 44 : 90);
        Rect top = inner;
        top.bottom = inner.top + msgH;
        text(hdc, cd->message, top, msgSize, 600, dtCenter | dtVCenter | dtSingleLine | dtEndEllips);
        Rect bottom = inner;
        bottom.top = inner.top + msgH;
        text(hdc, count, bottom, countSize, 800, dtCenter | dtVCenter | dtSingleLine);
    } else if (p == phaseVrel) {
        const int titleBottom = inner.top + n(170);
        Rect title = inner;
        title.bottom = titleBottom;
        text(hdc, count, title, n(150), 900, dtCenter | dtVCenter | dtSingleLine);

        const int msgBottom = titleBottom + n(90);
        Rect msg = inner;
        msg.top = titleBottom;
        msg.bottom = msgBottom;
        text(hdc, cd->message, msg, n(34), 600, dtCenter | dtWordBreak | dtEndEllips);

        const int cx = (rc.left + rc.right) / 2;
        gotIt = Rect{cx - n(90), msgBottom, cx + n(90), msgBottom + n(56)};
        fill(hdc, gotIt, pal.button);
        call(pSetTextColor, hdc, pal.buttonText);
        text(hdc, "Got it", gotIt, n(26), 700, dtCenter | dtVCenter | dtSingleLine);
    }
    frameWindow(hdc, rc, p == phaseVrel ? 0 : n(24), pal.border, pal.borderColor);
    if (buffered) {
        drawn = std::move(now);
        backBuffer.copyTo(target);
    }
}

}  // namespace vrel::win
