// The overlay window: the countdown card in the top-right corner and the full-width done banner,
// owned by a thread of its own that also runs the overlay controller.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/overlay.h"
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

LRESULT CALLBACK overlayProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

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

// The controller's view operations, on the overlay thread. draw raises the window only when a window
// is above it (and not within most of a tick of the last raise); a tick's repaint draws at once on
// a common DC of the window (GetDC and ReleaseDC on this thread), any other waits for one WM_PAINT
// shared with every draw before it.
void draw(bool relayout);
// False when the window is already shown with this place, shape and style: then nothing is done,
// since each of those calls is a synchronous round trip to the window system.
bool layout();
// WM_DPICHANGED: a shown card or banner is laid out and painted again at once, at the scale the
// window has now (layout and paint read it every time, with or without this message).
void rescale();
// WM_PAINT: render inside BeginPaint and EndPaint.
void paint();
// Draws what the controller holds into the back buffer and copies it to `target` (the window's DC).
void render(HDC target);
void hideWindow();
void fill(HDC hdc, const Rect& r, COLORREF color);
void text(HDC hdc, std::string_view s, const Rect& r, int size, int weight, UINT flags);

}  // namespace vrel::win
