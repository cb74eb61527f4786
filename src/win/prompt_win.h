// The pairing-code window: asks the user for the 6-digit code shown in the web app.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/pairing.h"

namespace vrel::win {

// Shows the window on a thread of its own, which pumps its messages and ends with it, and blocks
// until it is gone. `hint` (empty, or an error
// text and a line feed) stands above the prompt. No code when the user closes the window, or at
// once when the window cannot be created; a code has 6 digits.
CodeAnswer askCode(std::string_view hint);

LRESULT CALLBACK promptProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The prompt's text for a hint: the hint, then the request for the code.
std::string promptText(std::string_view hint);

// A rectangle as CreateWindowExW takes it.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

// Where the window (screen coordinates, centred on a `sw` x `sh` primary screen) and its controls
// (client coordinates) go at scale `s`, for a prompt text that needs `textHeight` pixels at the
// prompt's width. A text taller than the prompt's 48 (scaled) grows the prompt and the window by the
// difference and moves the code field and the button down by as much; one that fits changes nothing.
struct PromptLayout {
    Box window, prompt, edit, button;
    friend bool operator==(const PromptLayout&, const PromptLayout&) = default;
};
PromptLayout promptLayout(double s, int textHeight, int sw, int sh);

}  // namespace vrel::win
