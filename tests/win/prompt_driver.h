// Drives the pairing-code window from a test: askCode on a thread of its own, keys posted to the
// code field as the keyboard would deliver them, and the layout read back.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "win/prompt_win.h"
#include "win_test_util.h"

namespace vrel::win::test {

using namespace std::chrono_literals;

// askCode running on a thread of its own, as the supervisor runs it, with its window found.
class Dialog {
public:
    explicit Dialog(std::string hint = "") {
        answer_ = std::async(std::launch::async, [hint] { return askCode(hint); });
        eventually([&] {
            hwnd = ::FindWindowW(L"vrelPrompt", L"vrel: pair this PC");
            return hwnd && ::IsWindowVisible(hwnd);
        });
        if (hwnd) {
            edit = ::FindWindowExW(hwnd, nullptr, L"Edit", nullptr);
            prompt = ::FindWindowExW(hwnd, nullptr, L"Static", nullptr);
            button = ::FindWindowExW(hwnd, nullptr, L"Button", nullptr);
        }
    }
    ~Dialog() {
        if (answer_.valid() && answer_.wait_for(0s) != std::future_status::ready && ::IsWindow(hwnd)) {
            ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
    }

    // Characters and keys as the focused code field receives them from the keyboard.
    void type(std::wstring_view s) const {
        for (wchar_t c : s) ::PostMessageW(edit, WM_CHAR, c, 1);
    }
    void key(WPARAM vk) const {
        ::PostMessageW(edit, WM_KEYDOWN, vk, 1);
        ::PostMessageW(edit, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001));
    }
    bool fieldBecomes(std::wstring_view want) const {
        return eventually([&] { return windowText(edit) == want; });
    }
    // The answer, or a failure after a time limit so that a test never hangs.
    std::optional<CodeAnswer> answer(std::chrono::milliseconds limit = 5s) {
        if (answer_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return answer_.get();
    }

    HWND hwnd = nullptr, edit = nullptr, prompt = nullptr, button = nullptr;

private:
    std::future<CodeAnswer> answer_;
};

inline RECT clientRectOf(HWND child) {
    RECT r = windowRect(child);
    ::MapWindowPoints(nullptr, ::GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

inline LOGFONTW fontOf(HWND h) {
    LOGFONTW lf{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(h, WM_GETFONT, 0, 0)), sizeof lf, &lf);
    return lf;
}

inline void expectRect(RECT r, int x, int y, int w, int h, const char* what) {
    EXPECT_EQ(r.left, x) << what;
    EXPECT_EQ(r.top, y) << what;
    EXPECT_EQ(r.right - r.left, w) << what;
    EXPECT_EQ(r.bottom - r.top, h) << what;
}

// The pairing window's whole layout at one scale: the window on the screen and its controls in
// its client area (x, y, width, height), and the pixel heights of the text's and the code's fonts.
struct PromptLook {
    int window[4], prompt[4], edit[4], button[4];
    int textFont, codeFont;
};

inline void expectLook(const Dialog& d, const PromptLook& l) {
    auto rect = [](RECT r, const int(&b)[4], const char* what) { expectRect(r, b[0], b[1], b[2], b[3], what); };
    rect(windowRect(d.hwnd), l.window, "window");
    rect(clientRectOf(d.prompt), l.prompt, "prompt");
    rect(clientRectOf(d.edit), l.edit, "code field");
    rect(clientRectOf(d.button), l.button, "button");
    EXPECT_EQ(fontOf(d.prompt).lfHeight, -l.textFont) << "prompt";
    EXPECT_EQ(fontOf(d.edit).lfHeight, -l.codeFont) << "code field";
    EXPECT_EQ(fontOf(d.button).lfHeight, -l.textFont) << "button";
}


}  // namespace vrel::win::test
