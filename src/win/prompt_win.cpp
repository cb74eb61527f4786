#include "win/prompt_win.h"

#include <mutex>
#include <thread>
#include <optional>

#include "core/config.h"
#include "core/pairing.h"
#include "win/overlay_win.h"
#include "win/win32.h"

namespace vrel::win {

namespace {

std::once_flag promptOnce;
const wchar_t* promptClass = nullptr;

// The window's controls and the fonts they are drawn in, made for one scale at a time. Declared so
// that the fonts outlive the controls that use them.
struct Controls {
    explicit Controls(std::string_view promptText) : prompt(promptText) {}
    unique_font text, code;  // the prompt's and the button's; the code field's
    str prompt;
    HWND promptLabel = nullptr, edit = nullptr, button = nullptr;
};

// The window, its procedure and its message loop all live on the thread that called askCode.
thread_local Controls* promptControls = nullptr;
thread_local std::string promptCode;
thread_local WNDPROC editProc = nullptr;  // the EDIT class's own procedure

// The code field takes six characters as typed; its text is read with room for what a paste or an
// IME may have put there beyond them.
constexpr int codeLength = 6;
constexpr int fieldReadChars = 16;

constexpr UINT wmPaste = 0x0302;
constexpr UINT cfUnicodeText = 13;

// The clipboard's text, or nothing.
std::optional<std::wstring> clipboardText(HWND owner) {
    if (!call(pOpenClipboard, owner)) return std::nullopt;
    std::optional<std::wstring> text;
    if (HANDLE h = call(pGetClipboardData, cfUnicodeText)) {
        if (auto* p = static_cast<const wchar_t*>(call(pGlobalLock, h))) {
            text.emplace(p);
            call(pGlobalUnlock, h);
        }
    }
    call(pCloseClipboard);
    return text;
}

// The code field with one change: a paste that holds a whole code ("123 456", "１２３-４５６")
// becomes that code, where the field's limit of six would have cut it short. Any other paste is
// the field's own.
LRESULT CALLBACK codeFieldProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == wmPaste) {
        if (auto text = clipboardText(hwnd)) {
            if (std::optional<std::string> code = codeFromField(utf8(*text))) {
                call(pSetWindowTextW, hwnd, str(*code));
                call(pSendMessageW, hwnd, emSetSel, code->size(), code->size());  // caret at the end
                return 0;
            }
        }
    }
    return call(pCallWindowProcW, editProc, hwnd, msg, wParam, lParam);
}

}  // namespace

std::string promptText(std::string_view hint) {
    std::string t(hint);
    t += "Enter the 6-digit code from ";
    t += serviceHost;
    t += "\n(Add device, on your kid's card):";
    return t;
}

PromptLayout promptLayout(double s, int textHeight, int sw, int sh) {
    auto px = [s](int v) { return static_cast<int>(static_cast<unsigned>(v * s)); };
    const int extra = textHeight > px(48) ? textHeight - px(48) : 0;
    PromptLayout l;
    l.window = {0, 0, px(380), px(210) + extra};
    l.window.x = (sw - l.window.w) / 2;
    l.window.y = (sh - l.window.h) / 2;
    l.prompt = {px(20), px(12), px(330), px(48) + extra};
    l.edit = {px(90), px(66) + extra, px(180), px(40)};
    l.button = {px(130), px(118) + extra, px(100), px(34)};
    return l;
}

namespace {

// The height `text` needs in `f` at `width` pixels, wrapped as the prompt control wraps it (a left
// static with SS_NOPREFIX draws with word breaks, expanded tabs and no prefix).
int textHeight(HWND hwnd, HFONT f, const str& text, int width) {
    const HDC raw = call(pGetDC, hwnd);
    if (!raw) return 0;
    const unique_window_dc dc(WindowDC{hwnd, raw});
    Rect r{0, 0, width, 0};
    ScopedSelect sel(raw, f);  // put back before the DC goes
    call(pDrawTextW, raw, text.get(), text.size(), &r, dtCalcRect | dtWordBreak | dtExpandTabs | dtNoPrefix);
    return r.bottom - r.top;
}

// Makes the fonts for scale `s` and lays the controls out with them. The window goes to
// `suggested` when the system gives a rectangle (a change of DPI), else to its own size at the
// centre of the screen.
void scaleControls(HWND hwnd, Controls& c, double s, const RECT* suggested) {
    auto px = [s](int v) { return static_cast<int>(static_cast<unsigned>(v * s)); };
    unique_font text(font(px(16), 400));
    unique_font code(font(px(28), 700));

    // A hint (an error line, or a long refusal from the service) can need more lines than the
    // prompt's box holds: the box and the window grow to show all of it.
    const PromptLayout l = promptLayout(s, textHeight(hwnd, text.get(), c.prompt, px(330)),
                                        call(pGetSystemMetrics, smCxScreen), call(pGetSystemMetrics, smCyScreen));
    if (suggested) {
        call(pSetWindowPos, hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
             suggested->bottom - suggested->top, swpNoZOrder | swpNoActivate);
    } else {
        call(pSetWindowPos, hwnd, nullptr, l.window.x, l.window.y, l.window.w, l.window.h, swpNoZOrder);
    }
    auto place = [](HWND control, Box b, HFONT f) {
        call(pSetWindowPos, control, nullptr, b.x, b.y, b.w, b.h, swpNoZOrder | swpNoActivate);
        call(pSendMessageW, control, wmSetFont, reinterpret_cast<WPARAM>(f), 1);
    };
    place(c.promptLabel, l.prompt, text.get());
    place(c.edit, l.edit, code.get());
    place(c.button, l.button, text.get());
    // The controls have let go of the old fonts: they can go now.
    c.text = std::move(text);
    c.code = std::move(code);
}

}  // namespace

namespace {

// The window, shown and pumped on the calling thread until it is gone.
CodeAnswer showPrompt(std::string_view hint) {
    std::call_once(promptOnce, [] {
        // The dialog colour behind the controls; the system owns COLOR_* + 1 brushes.
        promptClass = registerClass("vrelPrompt", promptProc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
    });
    promptCode.clear();
    const HINSTANCE hinst = call(pGetModuleHandleW, nullptr);
    // Before the window, so that every way out deletes the fonts only once the window is gone.
    Controls controls(promptText(hint));
    const HWND hwnd = call(pCreateWindowExW, 0, promptClass, str("vrel: pair this PC"), wsCaption | wsSysMenu, 0, 0,
                           380, 210, nullptr, nullptr, hinst, nullptr);
    // Without a window the loop below would wait for a WM_QUIT that never comes.
    if (!hwnd) return {};

    // Made in place by scaleControls, which also gives them their fonts.
    auto child = [&](const char* cls, const wchar_t* text, DWORD style, int id) {
        return call(pCreateWindowExW, 0, str(cls), text, style | wsChild | wsVisible, 0, 0, 0, 0, hwnd,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), hinst, nullptr);
    };
    // No prefix: an "&" in a refusal from the service is shown as it is, not as an underline.
    controls.promptLabel = child("STATIC", controls.prompt.get(), ssNoPrefix, 0);
    controls.edit = child("EDIT", L"", esCenter | esNumber | wsBorder | wsTabStop, 0);
    call(pSendMessageW, controls.edit, emLimitText, codeLength, 0);
    editProc = reinterpret_cast<WNDPROC>(
        call(pSetWindowLongPtrW, controls.edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&codeFieldProc)));
    controls.button = child("BUTTON", L"Pair", bsDefPush | wsTabStop, idOK);
    scaleControls(hwnd, controls, dpiScale(hwnd), nullptr);
    promptControls = &controls;

    // Topmost while open, and the agent's own overlay (a topmost banner that re-raises itself at
    // every tick) keeps beneath it, so a done banner never hides this window.
    if (call(pSetWindowPos, hwnd, hwndTopmost, 0, 0, 0, 0, swpNoMove | swpNoSize)) keepAboveOverlay(hwnd);
    call(pShowWindow, hwnd, swShow);
    call(pSetForegroundWindow, hwnd);
    call(pSetFocus, controls.edit);
    messageLoop(hwnd);

    promptControls = nullptr;
    std::string code = std::move(promptCode);
    promptCode.clear();
    if (code.empty()) return std::nullopt;
    return code;
}

}  // namespace

CodeAnswer askCode(std::string_view hint) {
    // The caller (the supervisor) pumps no messages while it waits, possibly for hours: the window
    // gets a thread of its own that pumps them and ends with it, and the caller waits for that.
    CodeAnswer answer;
    std::thread([&answer, text = std::string(hint)] { answer = showPrompt(text); }).join();
    return answer;
}

LRESULT CALLBACK promptProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case wmDestroy:
            keepAboveOverlay(nullptr);
            call(pPostQuitMessage, 0);
            return 0;
        case wmClose: call(pDestroyWindow, hwnd); return 0;
        case wmDpiChanged:
            // The window's DPI is already the new one (wParam's); lParam is the rectangle the
            // system suggests.
            if (promptControls) {
                scaleControls(hwnd, *promptControls, dpiScale(hwnd), reinterpret_cast<const RECT*>(lParam));
            }
            return 0;
        case wmCommand:
            if ((wParam & 0xFFFF) != static_cast<WPARAM>(idOK)) break;
            {
                // The number style keeps typing to digits, but a paste or an IME gets past it: the
                // code is taken out of whatever the field holds, and anything else changes nothing.
                wchar_t buf[fieldReadChars] = {};
                call(pGetWindowTextW, promptControls->edit, buf, fieldReadChars);
                if (std::optional<std::string> code = codeFromField(utf8(buf))) {
                    promptCode = std::move(*code);
                    call(pDestroyWindow, hwnd);
                }
            }
            return 0;
        default: break;
    }
    return call(pDefWindowProcW, hwnd, msg, wParam, lParam);
}

}  // namespace vrel::win
