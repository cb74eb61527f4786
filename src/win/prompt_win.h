// The pairing-code window: asks the user for the 6-digit code shown in the web app.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vrel::win {

struct CodeAnswer {
    std::string code;  // 6 bytes when ok, else empty
    bool ok = false;
};

// Shows the window on the calling thread and blocks until it is gone. `hint` (empty, or an error
// text and a line feed) stands above the prompt. No code when the user closes the window, or at
// once when the window cannot be created.
CodeAnswer askCode(std::string_view hint);

LRESULT CALLBACK promptProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The prompt's text for a hint: the hint, then the request for the code.
std::string promptText(std::string_view hint);

}  // namespace vrel::win
