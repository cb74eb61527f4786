// What the overlay does for children who use assistive technology or the system's display
// settings: the live region a screen reader hears, the high-contrast colours, and whether the
// system shows animations.
#pragma once

#include <windows.h>
#include <oleacc.h>

#include <string_view>

#include "core/spoken.h"
#include "win/win32.h"

namespace vrel::win {

// The UI Automation property ids that IAccPropServices annotates, and the values of LiveSetting.
inline constexpr GUID nameProperty{0xc3a6921b, 0x4a99, 0x44f1, {0xbc, 0xa6, 0x61, 0x18, 0x70, 0x52, 0xc4, 0x31}};
inline constexpr GUID liveSettingProperty{0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
inline constexpr LONG livePolite = 1;
inline constexpr LONG liveAssertive = 2;
inline constexpr DWORD eventObjectLiveRegionChanged = 0x8019;

// Makes the annotation service for the calling thread, or nullptr when it cannot be had.
using PropServicesMaker = IAccPropServices* (*)();
// The system's: COM on the calling thread, oleacc.dll from System32 only, then the documented
// CoCreateInstance of CLSID_AccPropServices.
IAccPropServices* systemPropServices();
// Tests put a stand-in in place of the system's service and get the previous maker back. The
// next announce asks the new maker.
PropServicesMaker replacePropServices(PropServicesMaker maker);

// Speaks `sentence` from `hwnd` as a live region: its client object's Name and LiveSetting are
// annotated, then EVENT_OBJECT_LIVEREGIONCHANGED is raised. Without the service only the event
// is raised; the window's own text already holds the sentence. Overlay thread only.
void announce(HWND hwnd, std::string_view sentence, Liveness how);

// Keeps an announced window's annotated Name equal to its text between announcements, so a screen
// reader that reads the window later hears what it shows now. Nothing before the first announce.
void renamed(HWND hwnd, std::string_view sentence);

// The system's settings, read afresh at every call.
bool highContrastOn();
bool animationsOn();  // "Show animations in Windows"; on when it cannot be read

// The overlay's colours: its own, or the system's while a high-contrast theme is on.
struct Palette {
    COLORREF card, cardText;      // the card's background and text
    COLORREF accent, accentText;  // the accent background (the banner, the flashing card) and its text
    COLORREF button, buttonText;  // "Got it"
    int border;                   // pixels of frame inside the window's edge; 0: none
    COLORREF borderColor;
    friend bool operator==(const Palette&, const Palette&) = default;
};
Palette palette();

// A frame `width` pixels wide inside the window's shape: the client rectangle `rc` with rounded
// corners of diameter `corner` (0: square), as the window's region cuts it.
void frameWindow(HDC hdc, const Rect& rc, int corner, int width, COLORREF color);

}  // namespace vrel::win
