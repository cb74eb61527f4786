#include "win/prompt_win.h"

#include <mutex>

#include "core/config.h"
#include "win/win32.h"

namespace vrel::win {

namespace {

std::once_flag promptOnce;
const wchar_t* promptClass = nullptr;
// The window, its procedure and its message loop all live on the thread that called askCode.
thread_local HWND promptEdit = nullptr;
thread_local std::string promptCode;

}  // namespace

std::string promptText(std::string_view hint) {
    std::string t(hint);
    t += "Enter the 6-digit code from ";
    t += serviceHost;
    t += "\n(Add device, on your kid's card):";
    return t;
}

CodeAnswer askCode(std::string_view hint) {
    std::call_once(promptOnce, [] { promptClass = registerClass("vrelPrompt", promptProc); });
    promptCode.clear();
    const HINSTANCE hinst = call(pGetModuleHandleW, nullptr);
    const HWND hwnd = call(pCreateWindowExW, 0, promptClass, str("vrel: pair this PC"), wsCaption | wsSysMenu,
                           0, 0, 380, 210, nullptr, nullptr, hinst, nullptr);
    // Without a window the loop below would wait for a WM_QUIT that never comes.
    if (!hwnd) return {};

    const double s = dpiScale(hwnd);
    auto px = [s](int v) { return static_cast<int>(static_cast<unsigned>(v * s)); };
    const int sw = call(pGetSystemMetrics, smCxScreen);
    const int sh = call(pGetSystemMetrics, smCyScreen);
    call(pSetWindowPos, hwnd, nullptr, (sw - px(380)) / 2, (sh - px(210)) / 2, px(380), px(210), 0);

    // Declared in this order so that every way out deletes `big` first, then `f`.
    const unique_font f(font(px(16), 400));
    const unique_font big(font(px(28), 700));

    auto child = [&](const char* cls, std::string_view text, DWORD style, int x, int y, int cw, int ch,
                     int id, HFONT fnt) {
        const HWND c = call(pCreateWindowExW, 0, str(cls), str(text), style | wsChild | wsVisible, px(x),
                            px(y), px(cw), px(ch), hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                            hinst, nullptr);
        call(pSendMessageW, c, wmSetFont, reinterpret_cast<WPARAM>(fnt), 1);
        return c;
    };
    child("STATIC", promptText(hint), 0, 20, 12, 330, 48, 0, f.get());
    promptEdit = child("EDIT", "", esCenter | esNumber | wsBorder | wsTabStop, 90, 66, 180, 40, 0, big.get());
    call(pSendMessageW, promptEdit, emLimitText, 6, 0);
    child("BUTTON", "Pair", bsDefPush | wsTabStop, 130, 118, 100, 34, idOK, f.get());

    call(pShowWindow, hwnd, swShow);
    call(pSetForegroundWindow, hwnd);
    call(pSetFocus, promptEdit);
    messageLoop(hwnd);

    promptEdit = nullptr;
    CodeAnswer a;
    a.code = std::move(promptCode);
    promptCode.clear();
    a.ok = !a.code.empty();
    return a;
}

LRESULT CALLBACK promptProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case wmDestroy:
            call(pPostQuitMessage, 0);
            return 0;
        case wmClose:
            call(pDestroyWindow, hwnd);
            return 0;
        case wmCommand:
            if ((wParam & 0xFFFF) != static_cast<WPARAM>(idOK)) break;
            {
                wchar_t buf[16] = {};
                call(pGetWindowTextW, promptEdit, buf, 16);
                // The field's number style and its limit of six are what keep this to digits.
                std::string code = utf8(buf);
                if (code.size() == 6) {
                    promptCode = std::move(code);
                    call(pDestroyWindow, hwnd);
                }
            }
            return 0;
        default:
            break;
    }
    return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
}

}  // namespace vrel::win
