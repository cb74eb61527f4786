#include "win/overlay_win.h"

#include <utility>

#include "base/calls_win.h"
#include "base/detached_thread.h"
#include "win/chime_win.h"

namespace vrel::win {

namespace {

constexpr UINT_PTR tickTimer = overlayTickTimer;
constexpr UINT tickMillis = 250;
// The chime starts from a one-shot timer of the shortest period (USER_TIMER_MINIMUM): WM_TIMER is
// the last message the loop takes, after the posted ones and WM_PAINT, so the sound never stands
// between the "ack" and the link thread, nor in front of the draw. Asked again before it fires, it
// fires once: a burst chimes once.
constexpr UINT_PTR chimeTimer = overlayChimeTimer;
constexpr UINT chimeDelayMillis = 10;

// A raise keeps the card above topmost windows that came later; within most of a tick of the last
// one, it adds nothing the eye can see. The steady ticks, a little early or late under load, each
// still look, but raise only when a window is above the overlay: a raise is the dearest call a
// tick makes (a move in the window manager's stack), asking what is above costs one question.
constexpr auto raiseGap = std::chrono::milliseconds(tickMillis - 50);

void fill(HDC hdc, const Rect& r, COLORREF color) {
    unique_brush brush(call(pCreateSolidBrush, color));
    call(pFillRect, hdc, &r, brush.get());
}

}  // namespace

OverlayWin& OverlayWin::instance() {
    static OverlayWin& one = *new OverlayWin;
    return one;
}

Overlay& OverlayWin::start(Overlay::Clock clock, Overlay::Chime chimeFn, Overlay::WallClock wall) {
    std::call_once(started_, [&] {
        chimeNow_ = chimeFn ? std::move(chimeFn) : [] { chime(); };
        ov_.emplace(
            std::move(clock), [this] { call(pSetTimer, hwnd_, chimeTimer, chimeDelayMillis, nullptr); }, this,
            std::move(wall));
        ov_->setAnimations(animationsOn);
        // The thread is never joined, for the same reason the object is never destroyed.
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        startDetached([this, r = std::move(ready)]() mutable { run(std::move(r)); });
        started.wait();
    });
    return *ov_;
}

void OverlayWin::run(std::promise<void> ready) {
    // No CS_OWNDC or CS_CLASSDC: a layered window cannot have either, so the tick paints through a
    // common DC that it gets and releases on this thread.
    const wchar_t* cls = registerClass("vrelOverlay", windowProc);
    hwnd_ = call(pCreateWindowExW, wsExTopmost | wsExToolWin | wsExTransp | wsExLayered | wsExNoActive, cls,
                 str("vrel"), wsPopup, 0, 0, 1, 1, nullptr, nullptr, call(pGetModuleHandleW, nullptr), nullptr);
    if (!hwnd_) {
        // No window, no message loop: post must not wait for a thread that never takes from `in`.
        ov_->windowMissing("cannot create its window: error " + std::to_string(pGetLastError()));
        ready.set_value();
        return;
    }
    call(pSetLayeredWindowAttributes, hwnd_, 0, 235, lwaAlpha);
    // The tick timer is set by the controller while a countdown is shown, not here: an agent with
    // nothing on screen never wakes for it.
    ready.set_value();
    messageLoop(nullptr);
}

Overlay& startOverlay(Overlay::Clock clock, Overlay::Chime chimeFn, Overlay::WallClock wall) {
    return OverlayWin::instance().start(std::move(clock), std::move(chimeFn), std::move(wall));
}

HWND overlayWindow() { return OverlayWin::instance().window(); }

void keepAboveOverlay(HWND above) { OverlayWin::instance().keepAbove(above); }

void OverlayWin::wake() { call(pPostMessageW, hwnd_, wmApp, 0, 0); }

void OverlayWin::startTicking() { call(pSetTimer, hwnd_, tickTimer, tickMillis, nullptr); }

void OverlayWin::stopTicking() { call(pKillTimer, hwnd_, tickTimer); }

void OverlayWin::describe(std::string_view sentence) {
    call(pSetWindowTextW, hwnd_, str(sentence));
    renamed(hwnd_, sentence);
}

void OverlayWin::announce(std::string_view sentence, Liveness how) { win::announce(hwnd_, sentence, how); }

// The window's scale as the system answers now, read at every layout and paint: Windows does not
// always send WM_DPICHANGED to a hidden popup that never moves. The fonts of another scale go.
double OverlayWin::currentScale() {
    const double s = dpiScale(hwnd_);
    if (s != scale_) {
        scale_ = s;
        fonts_.clear();
    }
    return s;
}

HFONT OverlayWin::cachedFont(int size, int weight) {
    for (const CachedFont& f : fonts_) {
        if (f.size == size && f.weight == weight) return f.font.get();
    }
    fonts_.push_back({size, weight, unique_font(font(size, weight))});
    return fonts_.back().font.get();
}

// Asks for one WM_PAINT of the whole client area; draws until it comes add nothing.
void OverlayWin::invalidate() {
    call(pInvalidateRect, hwnd_, nullptr, FALSE);
    paintPending_ = true;
}

// Nothing but the window kept above, if any, is above the overlay in the z-order.
bool OverlayWin::onTop() {
    const HWND above = call(pGetWindow, hwnd_, gwHwndPrev);
    return !above || above == keptAbove_.load();
}

// SetWindowPos at the top of the topmost windows, or directly beneath the window kept above.
void OverlayWin::placeOnTop(int x, int y, int w, int h, UINT flags) {
    lastRaise_ = std::chrono::steady_clock::now();
    const HWND above = keptAbove_.load();
    if (above && call(pSetWindowPos, hwnd_, above, x, y, w, h, flags)) return;
    // No such window, or it was destroyed after it was read.
    call(pSetWindowPos, hwnd_, hwndTopmost, x, y, w, h, flags);
}

Placement placement(phase p, double s, int sw, int sh) {
    auto n = [s](int v) { return static_cast<std::int64_t>(v * s); };
    const std::int64_t margin = n(16);
    switch (p) {
        case phaseSmall: return {sw - n(300) - margin, margin, n(300), n(96), static_cast<int>(n(24))};
        case phaseBig: return {sw - n(480) - margin, margin, n(480), n(170), static_cast<int>(n(24))};
        case phaseVrel: return {0, (sh - n(380)) / 2, sw, n(380), 0};
        default: return {0, 0, 0, 0, static_cast<int>(n(24))};
    }
}

bool releaseHits(const Rect& r, LPARAM lParam) {
    const auto bits = static_cast<std::uint64_t>(lParam);
    const int x = static_cast<std::int16_t>(bits & 0xFFFF);
    const int y = static_cast<std::int16_t>((bits >> 16) & 0xFFFF);
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

// The class's only window is the one instance's, so the procedure asks nothing of the window to
// find its object: a window word would cost a call per message, four of them a second.
LRESULT CALLBACK OverlayWin::windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return instance().handle(hwnd, msg, wParam, lParam);
}

LRESULT OverlayWin::handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case wmPaint: paint(); return 0;
        case wmEraseBkgnd: return 1;  // paint fills the whole client area itself
        case wmMouseActivate: return maNoActivate;
        case wmTimer:
            if (wParam == chimeTimer) {
                call(pKillTimer, hwnd_, chimeTimer);
                chimeNow_();
            } else {
                ticking_ = true;
                ov_->tick();
                ticking_ = false;
            }
            return 0;
        case wmLButtonUp:
            if (releaseHits(gotIt_, lParam)) ov_->dismiss();
            return 0;
        case wmApp: ov_->handlePending(); return 0;
        case wmDpiChanged:
            // The window's DPI is already the one in wParam; layout and paint ask for it themselves.
            rescale();
            return 0;
        case wmSize: clientArea_.reset(); return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
        case wmSettingChange:
        case wmThemeChanged:
        case wmSysColorChange:
            // High contrast may have come or gone: the next paint reads the colours again.
            colours_.reset();
            invalidate();
            return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
        default: return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
    }
}

void OverlayWin::draw(bool relayout) {
    // A style bit alone does not keep a window on top of later topmost windows. The layout's own
    // SetWindowPos raises it already, so a draw raises it once either way.
    const bool moved = relayout && layout();
    if (!moved && std::chrono::steady_clock::now() - lastRaise_ >= raiseGap && !onTop()) {
        placeOnTop(0, 0, 0, 0, swpNoSize | swpNoMove | swpNoActivate);
    }
    if (ticking_ && !moved && !paintPending_) {
        // The steady repaint goes straight to a common DC of the window: no invalidation and no
        // WM_PAINT, each a round trip to the window system, four times a second.
        if (const HDC dc = call(pGetDC, hwnd_)) {
            render(dc);
            call(pReleaseDC, hwnd_, dc);
        }
    } else if (moved || !paintPending_) {
        // Wake-ups faster than the window can paint share one WM_PAINT, which paints whatever the
        // state is by then; a window that moved is invalidated whole again, since a pending update
        // region was the old client area.
        invalidate();
    }
}

void OverlayWin::rescale() {
    // The card and the banner keep to the screen's edge: their rectangle at the new scale is the
    // placement's, not the suggested one, which is the old rectangle scaled about its corner and
    // would push a corner card off the screen. Hidden, the next layout uses the new scale.
    if (!shownAt_) return;
    shownAt_.reset();
    layout();
    invalidate();
}

bool OverlayWin::layout() {
    const double s = currentScale();
    const int sw = call(pGetSystemMetrics, smCxScreen);
    const int sh = call(pGetSystemMetrics, smCyScreen);
    const Placement pl = placement(ov_->currentPhase(), s, sw, sh);

    // Only the banner takes clicks; a card lets them fall through to the window below.
    const LONG_PTR was = call(pGetWindowLongPtrW, hwnd_, gwlExStyle);
    LONG_PTR ex = was;
    if (ov_->currentPhase() == phaseVrel) {
        ex &= ~static_cast<LONG_PTR>(wsExTransp);
    } else {
        ex |= wsExTransp;
    }
    // A new timer in the phase already shown, at the same screen size and scale, changes nothing.
    if (shownAt_ == pl && ex == was) return false;
    call(pSetWindowLongPtrW, hwnd_, gwlExStyle, ex);

    placeOnTop(static_cast<int>(pl.x), static_cast<int>(pl.y), static_cast<int>(pl.w), static_cast<int>(pl.h),
               swpNoActivate | swpShowWindow);
    // One pixel past the window on each side, or the right and bottom edges lose a line. The
    // system owns the region once it is set.
    HRGN rgn = call(pCreateRoundRectRgn, 0, 0, static_cast<int>(pl.w) + 1, static_cast<int>(pl.h) + 1, pl.corner,
                    pl.corner);
    call(pSetWindowRgn, hwnd_, rgn, TRUE);
    shownAt_ = pl;
    return true;
}

void OverlayWin::hideWindow() {
    call(pShowWindow, hwnd_, swHide);
    shownAt_.reset();
    paintPending_ = false;  // a hidden window is not painted; showing it again invalidates it whole
}

void OverlayWin::text(HDC hdc, std::string_view s, const Rect& r, int size, int weight, UINT flags) {
    ScopedSelect sel(hdc, cachedFont(size, weight));
    const str w(s);  // NUL characters are dropped; the rest of the text is drawn
    Rect box = r;
    call(pDrawTextW, hdc, w.get(), w.size(), &box, flags | dtNoPrefix);
}

void OverlayWin::paint() {
    paintPending_ = false;
    PaintScope ps(hwnd_);
    render(ps.dc());
}

void OverlayWin::render(HDC target) {
    const auto& cd = ov_->current();
    if (!cd) return;
    if (!clientArea_) {
        Rect r{};
        call(pGetClientRect, hwnd_, &r);
        clientArea_ = r;
    }
    const Rect rc = *clientArea_;
    // Drawn off screen and copied once; on the window itself when no bitmap can be had.
    const HDC buffered = backBuffer_.prepare(target, rc.right, rc.bottom);
    const HDC hdc = buffered ? buffered : target;

    const double s = currentScale();
    auto n = [s](int v) { return scaled(v, s); };

    if (!colours_) colours_ = palette();
    const Palette pal = *colours_;
    const bool accent = ov_->accent();
    const std::string count = ov_->countText();
    const phase p = ov_->currentPhase();
    Drawn now{backBuffer_.generation(), p, count, cd->message, accent, pal, s};
    if (buffered && drawn_ == now) {
        backBuffer_.copyTo(target);
        return;
    }
    drawn_.reset();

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
        gotIt_ = Rect{cx - n(90), msgBottom, cx + n(90), msgBottom + n(56)};
        fill(hdc, gotIt_, pal.button);
        call(pSetTextColor, hdc, pal.buttonText);
        text(hdc, "Got it", gotIt_, n(26), 700, dtCenter | dtVCenter | dtSingleLine);
    }
    frameWindow(hdc, rc, p == phaseVrel ? 0 : n(24), pal.border, pal.borderColor);
    if (buffered) {
        drawn_ = std::move(now);
        backBuffer_.copyTo(target);
    }
}

}  // namespace vrel::win
