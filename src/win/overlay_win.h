// The overlay window: the countdown card in the top-right corner and the full-width done banner,
// owned by a thread of its own that also runs the overlay controller.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle_win.h"
#include "core/overlay.h"
#include "win/access_win.h"
#include "win/win32.h"

namespace vrel::win {

inline constexpr COLORREF colDark = 0x171A1D;
inline constexpr COLORREF colAccent = 0x1F5AFF;
inline constexpr COLORREF colWhite = 0xFFFFFF;

// The overlay window's timers: the 250 ms tick while a countdown is shown, and the chime's one-shot.
inline constexpr UINT_PTR overlayTickTimer = 1;
inline constexpr UINT_PTR overlayChimeTimer = 2;

// Starts the overlay thread and returns the controller once its window exists; from then on
// `post` may be called from any thread. Called once per process (later calls return the same
// controller). `clock` (the agent passes sinceBoot), `chime` and `wall` are what the controller
// uses; tests and the demo pass their own.
Overlay& startOverlay(Overlay::Clock clock, Overlay::Chime chime = nullptr, Overlay::WallClock wall = wallNow);

// The overlay window, set before startOverlay returns.
HWND overlayWindow();

// While `above` is set (any thread), the overlay keeps directly beneath it instead of at the top of
// the topmost windows: the pairing window sets itself while open and clears it before it goes.
void keepAboveOverlay(HWND above);

// Where the window goes for a phase: a card in the top-right corner of the primary screen (`sw` by
// `sh`), or the full-width banner across its middle. `corner` is the diameter of the rounded
// corners (0: square).
struct Placement {
    std::int64_t x, y, w, h;
    int corner;
    friend bool operator==(const Placement&, const Placement&) = default;
};
Placement placement(phase p, double s, int sw, int sh);

// Whether a mouse release with this lParam lands on the button `gotIt`. The coordinates are signed
// 16-bit values: a release left of or above the client area is negative.
bool releaseHits(const Rect& gotIt, LPARAM lParam);

// The overlay window, one per process, and the controller's view: the window, the state its paints
// depend on and the controller all live in this object, and every member but start, window,
// keepAbove and wake runs on the overlay thread. The object is made at the first use of the functions
// above and is never destroyed: its thread is blocked in GetMessageW and may still be ticking
// while static destructors run.
class OverlayWin final : public OverlayView {
public:
    static OverlayWin& instance();

    OverlayWin(const OverlayWin&) = delete;
    OverlayWin& operator=(const OverlayWin&) = delete;

    // What startOverlay does.
    Overlay& start(Overlay::Clock clock, Overlay::Chime chime, Overlay::WallClock wall);
    HWND window() const { return hwnd_; }
    void keepAbove(HWND above) { keptAbove_.store(above); }

    // draw raises the window only when a window is above it (and not within most of a tick of the
    // last raise); a tick's repaint draws at once on a common DC of the window (GetDC and
    // ReleaseDC on this thread), any other waits for one WM_PAINT shared with every draw before it.
    void draw(bool relayout) override;
    void hideWindow() override;
    void wake() override;
    void startTicking() override;
    // A WM_TIMER already queued still arrives; with no countdown its tick does nothing.
    void stopTicking() override;
    void describe(std::string_view sentence) override;
    void announce(std::string_view sentence, Liveness how) override;

private:
    // Everything a render's pixels depend on. When it has not changed since the back buffer was
    // drawn, a repaint copies the buffer again and draws nothing: most ticks of a small card change
    // nothing.
    struct Drawn {
        std::uint64_t buffer;  // the back buffer's generation
        phase p;
        std::string count, message;
        bool accent;
        Palette pal;
        double scale;
        friend bool operator==(const Drawn&, const Drawn&) = default;
    };
    // A font the card and the banner draw with, made once per size and weight at the current scale.
    struct CachedFont {
        int size, weight;
        unique_font font;
    };

    OverlayWin() = default;

    void run(std::promise<void> ready);
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // False when the window is already shown with this place, shape and style: then nothing is
    // done, since each of those calls is a synchronous round trip to the window system.
    bool layout();
    // WM_DPICHANGED: a shown card or banner is laid out and painted again at once, at the scale the
    // window has now (layout and paint read it every time, with or without this message).
    void rescale();
    // WM_PAINT: render inside BeginPaint and EndPaint.
    void paint();
    // Draws what the controller holds into the back buffer and copies it to `target` (the window's
    // DC).
    void render(HDC target);
    void text(HDC hdc, std::string_view s, const Rect& r, int size, int weight, UINT flags);
    HFONT cachedFont(int size, int weight);
    double currentScale();
    void invalidate();
    bool onTop();
    void placeOnTop(int x, int y, int w, int h, UINT flags);

    std::once_flag started_;
    std::optional<Overlay> ov_;             // made by start, before the thread
    Overlay::Chime chimeNow_;               // the sound itself; set by start, before the thread
    HWND hwnd_ = nullptr;                   // set before start returns
    std::atomic<HWND> keptAbove_{nullptr};  // any thread

    // The overlay thread's own.
    Rect gotIt_{};                      // where "Got it" was last painted, client coordinates
    std::optional<Placement> shownAt_;  // where the window is shown; empty while hidden
    double scale_ = 1.0;                // the scale the cached fonts were made at
    std::chrono::steady_clock::time_point lastRaise_{};
    bool paintPending_ = false;   // invalidated, WM_PAINT not handled yet
    bool ticking_ = false;        // inside the tick's WM_TIMER
    BackBuffer backBuffer_;       // what a paint draws into
    std::optional<Drawn> drawn_;  // what the back buffer holds
    // Read once and kept until they can have changed, so that a steady tick asks the system nothing
    // but what it must: the client area until WM_SIZE says it changed; the colours until a
    // setting, the theme or a system colour changes.
    std::optional<Rect> clientArea_;
    std::optional<Palette> colours_;
    std::vector<CachedFont> fonts_;  // emptied when the scale changes
};

}  // namespace vrel::win
