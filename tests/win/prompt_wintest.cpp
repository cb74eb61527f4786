#include "win/prompt_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <oleacc.h>

#include "base/handle_win.h"
#include "base/sysdll_win.h"
#include "core/link_config.h"
#include "core/pairing.h"

#include "win/win32.h"
#include "prompt_driver.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using namespace std::chrono_literals;
using test::clientRectOf;
using test::Dialog;
using test::expectRect;
using test::fontOf;
using test::Stub;
using test::windowRect;
using test::windowText;

// The name a screen reader reads for `hwnd`, through MSAA as a client program asks for it: the
// window's client object from AccessibleObjectFromWindow, then its accName. oleacc and COM are
// bound from System32 like the agent's own system DLLs; "?" when any step fails.
std::wstring accName(HWND hwnd) {
    static Dll oleaut32{L"oleaut32.dll"};
    static Proc<decltype(&::CoInitializeEx)> coInit{ole32, "CoInitializeEx", Need::optional};
    static Proc<decltype(&::SysFreeString)> freeString{oleaut32, "SysFreeString", Need::optional};
    static Proc<decltype(&::AccessibleObjectFromWindow)> fromWindow{oleacc, "AccessibleObjectFromWindow",
                                                                    Need::optional};
    constexpr IID iidAccessible{0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    if (coInit.bind() || freeString.bind() || fromWindow.bind()) return L"?";
    coInit(nullptr, COINIT_MULTITHREADED);
    IAccessible* acc = nullptr;
    if (FAILED(fromWindow(hwnd, static_cast<DWORD>(OBJID_CLIENT), iidAccessible, reinterpret_cast<void**>(&acc))) ||
        !acc) {
        return L"?";
    }
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    const HRESULT hr = acc->get_accName(self, &name);
    acc->Release();
    if (FAILED(hr)) return L"?";
    std::wstring out = name ? name : L"";
    freeString(name);
    return out;
}

TEST(PromptWindow, ScreenReadersReadTheFieldByItsPromptAndThePairButton) {
    Dialog d;
    ASSERT_TRUE(d.edit && d.button);
    EXPECT_EQ(accName(d.button), L"Pair");
    EXPECT_EQ(accName(d.edit), L"Enter the 6-digit code from vrel.family\n(Add device, on your kid's card):");
    d.type(L"12");  // what is typed is the field's value, not its name
    ASSERT_TRUE(d.fieldBecomes(L"12"));
    EXPECT_EQ(accName(d.edit), L"Enter the 6-digit code from vrel.family\n(Add device, on your kid's card):");
}

TEST(PromptWindow, LayoutControlsAndFontsAt96Dpi) {
    Dialog d;  // a prompt that fits its box: the fixed geometry
    ASSERT_TRUE(d.hwnd);
    ASSERT_TRUE(d.edit && d.prompt && d.button);

    test::expectLook(d, {{770, 435, 380, 210}, {20, 12, 330, 48}, {90, 66, 180, 40}, {130, 118, 100, 34}, 16, 28});
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(d.hwnd, GWL_STYLE));
    EXPECT_EQ(style & 0x00CF0000, 0x00C80000u);  // caption and close box; no frame, min or max box
    // Topmost while open, so that the agent's own banner cannot cover it; nothing else.
    EXPECT_EQ(::GetWindowLongPtrW(d.hwnd, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE), WS_EX_TOPMOST);

    EXPECT_EQ(windowText(d.prompt), L"Enter the 6-digit code from vrel.family\n(Add device, on your kid's card):");
    EXPECT_EQ(windowText(d.button), L"Pair");
    EXPECT_EQ(::GetDlgCtrlID(d.button), IDOK);
    const auto editStyle = static_cast<DWORD>(::GetWindowLongPtrW(d.edit, GWL_STYLE));
    EXPECT_EQ(editStyle & 0x00012001, 0x00012001u);
    // WS_BORDER is not checked: the edit control takes it off its style and draws the border itself.
    EXPECT_EQ(::SendMessageW(d.edit, EM_GETLIMITTEXT, 0, 0), 6);
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(d.button, GWL_STYLE)) & 0x000100FF, 0x00010001u);

    const LOGFONTW f = fontOf(d.prompt), big = fontOf(d.edit);
    EXPECT_EQ(f.lfWeight, 400);
    EXPECT_STREQ(f.lfFaceName, L"Segoe UI");
    EXPECT_EQ(big.lfWeight, 700);

    EXPECT_EQ(::GetFocus(), nullptr);  // another thread's focus is not ours to see...
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    ::GetGUIThreadInfo(::GetWindowThreadProcessId(d.hwnd, nullptr), &gi);
    EXPECT_EQ(gi.hwndFocus, d.edit);  // ...but the dialog thread's focus is in the code field

    ::PostMessageW(d.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);  // the close box
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, std::nullopt);
}

// GetDpiForWindow for the pairing window after the system changed its scale to 150 %.
HWND rescaled = nullptr;
decltype(&::GetDpiForWindow) realDpi = nullptr;
UINT WINAPI dpiAfterChange(HWND h) { return h == rescaled ? 144 : realDpi(h); }

// The user changes the scale from 100 % to 150 % while the window is open: it takes the rectangle
// the system suggests (here not the centred one), and its controls and fonts follow the new
// scale; the code still goes in.
TEST(PromptWindow, AChangeOfScaleMovesAndScalesEverything) {
    Dialog d;
    ASSERT_TRUE(d.hwnd);
    rescaled = d.hwnd;
    realDpi = pGetDpiForWindow.address();
    Stub dpi(pGetDpiForWindow, dpiAfterChange);
    RECT suggested{100, 60, 100 + 570, 60 + 315};
    ::SendMessageW(d.hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));

    test::expectLook(d, {{100, 60, 570, 315}, {30, 18, 495, 72}, {135, 99, 270, 60}, {195, 177, 150, 51}, 24, 42});
    EXPECT_EQ(::GetWindowLongPtrW(d.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST) << "still above the banner";

    d.type(L"123456");
    ASSERT_TRUE(d.fieldBecomes(L"123456"));
    d.key(VK_RETURN);
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, CodeAnswer("123456"));
}

TEST(PromptWindow, FiveDigitsAndEnterKeepItOpenTheSixthAccepts) {
    Dialog d;
    ASSERT_TRUE(d.hwnd);
    EXPECT_EQ(windowText(d.prompt), L"Enter the 6-digit code from vrel.family\n(Add device, on your kid's card):");

    d.type(L"ab1");  // letters are refused by the field
    ASSERT_TRUE(d.fieldBecomes(L"1"));
    d.type(L"2345");
    d.key(VK_RETURN);
    d.key(VK_ESCAPE);  // Escape does nothing either
    d.type(L"x");      // handled after Enter and Escape: the window is still there to refuse it
    ASSERT_TRUE(d.fieldBecomes(L"12345"));
    // The second marker is behind anything the keys themselves posted.
    EXPECT_TRUE(test::queueTurned(d.hwnd) && test::queueTurned(d.hwnd)) << "the window went after Enter";
    EXPECT_TRUE(::IsWindow(d.hwnd));

    d.type(L"6");
    d.key(VK_RETURN);
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->has_value());
    EXPECT_EQ(*a, CodeAnswer("123456"));
    EXPECT_FALSE(::IsWindow(d.hwnd));
}

TEST(PromptWindow, ASeventhDigitCannotBeEntered) {
    Dialog d;
    ASSERT_TRUE(d.hwnd);
    d.type(L"1234567");
    ASSERT_TRUE(d.fieldBecomes(L"123456"));
    ::PostMessageW(d.button, BM_CLICK, 0, 0);  // the "Pair" button
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, CodeAnswer("123456"));
}

// Puts `text` on the clipboard, as another program's copy would.
void copyToClipboard(const std::wstring& text) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    HGLOBAL h = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    ASSERT_TRUE(h);
    std::memcpy(::GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    ::GlobalUnlock(h);
    EXPECT_TRUE(::SetClipboardData(CF_UNICODETEXT, h));
    ::CloseClipboard();
}

// What a paste (through the clipboard, past the field's limit of six) or an IME (straight into the
// field) leaves there, and the code "Pair" takes from it; no code keeps the window open.
TEST(PromptWindow, PastedAndFullWidthCodesAreTakenAndAnythingElseIsNot) {
    struct Case {
        const wchar_t* what;
        bool paste;  // else set as the field's text
        std::wstring text, field;
        std::string code;  // empty: refused
    };
    const Case cases[] = {
        {L"pasted with a space", true, L"123 456", L"123456", "123456"},
        {L"pasted with a dash", true, L"123-456", L"123456", "123456"},
        {L"pasted full-width with a full-width dash", true, L"\uFF11\uFF12\uFF13\uFF0D\uFF14\uFF15\uFF16", L"123456",
         "123456"},
        {L"typed through an IME", false, L"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16",
         L"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", "123456"},
        {L"pasted letters: six bytes, no digits", true, L"\u00e9\u00e9\u00e9", L"\u00e9\u00e9\u00e9", ""},
        {L"pasted seven digits: the field keeps six", true, L"1234567", L"123456", "123456"},
        {L"pasted with a letter", true, L"12a456", L"12a456", ""},
    };
    for (const Case& c : cases) {
        Dialog d;
        ASSERT_TRUE(d.hwnd) << c.what;
        if (c.paste) {
            copyToClipboard(c.text);
            ::SendMessageW(d.edit, WM_PASTE, 0, 0);
        } else {
            ::SendMessageW(d.edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.text.c_str()));
        }
        EXPECT_TRUE(d.fieldBecomes(c.field)) << c.what;
        d.key(VK_RETURN);
        if (c.code.empty()) {
            EXPECT_FALSE(d.answer(300ms)) << c.what << ": closed on a field with no code";
            ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
            const auto a = d.answer();
            ASSERT_TRUE(a) << c.what;
            EXPECT_FALSE(a->has_value()) << c.what;
        } else {
            const auto a = d.answer();
            ASSERT_TRUE(a) << c.what;
            EXPECT_EQ(*a, CodeAnswer(c.code)) << c.what;
        }
    }
}

TEST(PromptWindow, ASecondCallDoesNotRegisterTheClassAgain) {
    static int registrations = 0;
    static decltype(pRegisterClassExW)::Fn real = pRegisterClassExW.address();
    Stub s(pRegisterClassExW, [](const WNDCLASSEXW* wc) -> ATOM {
        if (std::wstring_view(wc->lpszClassName) == L"vrelPrompt") ++registrations;
        return real(wc);
    });
    for (int i = 0; i < 2; ++i) {
        Dialog d;
        ASSERT_TRUE(d.hwnd) << i;
        ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
        const auto a = d.answer();
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->has_value());
    }
    // ctest runs each test in a process of its own: the first dialog here is the process's first.
    EXPECT_EQ(registrations, 1);
    const int after = registrations;
    Dialog third;
    ASSERT_TRUE(third.hwnd);
    ::PostMessageW(third.hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(third.answer());
    EXPECT_EQ(registrations, after);
}

// The caller of askCode (the supervisor) pumps no messages while it waits: the window lives on a
// thread of its own, which ends once the window has gone and the answer is in.
TEST(PromptWindow, TheWindowHasAThreadOfItsOwnThatEndsWithIt) {
    DWORD caller = 0;
    auto answer = std::async(std::launch::async, [&caller] {
        caller = ::GetCurrentThreadId();
        return askCode("");
    });
    HWND hwnd = nullptr;
    ASSERT_TRUE(test::eventually([&] {
        hwnd = ::FindWindowW(L"vrelPrompt", L"vrel: pair this PC");
        return hwnd && ::IsWindowVisible(hwnd);
    }));
    const DWORD owner = ::GetWindowThreadProcessId(hwnd, nullptr);
    EXPECT_NE(owner, caller) << "the window is on the thread that waits for its answer";
    EXPECT_NE(owner, ::GetCurrentThreadId());
    win::unique_kernel_handle ownerThread(::OpenThread(SYNCHRONIZE, FALSE, owner));
    ASSERT_TRUE(ownerThread);
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(answer.get().has_value());
    EXPECT_EQ(::WaitForSingleObject(ownerThread.get(), 5000), WAIT_OBJECT_0) << "the window's thread outlived it";
}

TEST(PromptWindow, NoWindowMeansNoCodeAtOnce) {
    Stub s(pCreateWindowExW,
           [](DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) -> HWND {
               return nullptr;
           });
    auto answer = std::async(std::launch::async, [] { return askCode(""); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const CodeAnswer a = answer.get();
    EXPECT_EQ(a, std::nullopt);
}

TEST(PromptWindow, HintWithNulIsShownWithoutIt) {
    Dialog d(std::string("bad\0reply\n", 10));
    ASSERT_TRUE(d.hwnd);
    EXPECT_EQ(windowText(d.prompt).substr(0, 9), L"badreply\n");
    ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(d.answer());
}

// Every hint the pairing loop can put above the prompt, made by the pairing exchange itself: none at
// first, then each failure's text and a line feed.
std::vector<std::string> pairingHints() {
    const std::string longRefusal = [] {
        std::string r = "This code cannot be used";
        while (r.size() < 250) r += " because the card it came from was replaced";
        return r;
    }();
    const HttpReply replies[] = {
        {0, "", Error("no route")},              // the service cannot be reached
        {200, "not json", {}},                   // an answer that is not a pairing answer
        {403, longRefusal, {}},                  // a refusal cut to 200 bytes
        {400, "Codes & cards don't match", {}},  // a refusal with an ampersand
    };
    std::vector<std::string> hints;
    std::size_t next = 0;
    LinkConfig link;
    link.serverURL = "https://pair.invalid";
    link.postJSON = [&](const std::string&, std::string_view, Deadline, BodyLimits) { return replies[next++]; };
    link.askCode = [&](const std::string& hint) -> std::optional<std::string> {
        hints.push_back(hint);
        if (next == std::size(replies)) return std::nullopt;
        return "123456";
    };
    link.log = [](std::string_view) {};
    Pairing(link).pairInteractive();
    return hints;
}

struct Laid {
    RECT client, prompt, edit, button;
};

TEST(PromptWindow, EveryHintOfThePairingLoopIsShownWhole) {
    const std::vector<std::string> hints = pairingHints();
    ASSERT_EQ(hints.size(), 5u);
    EXPECT_EQ(hints[0], "");
    EXPECT_EQ(hints[4], "Codes & cards don't match.\n");
    for (const std::string& hint : hints) {
        SCOPED_TRACE(hint);
        Dialog d(hint);
        ASSERT_TRUE(d.hwnd);
        const std::wstring text = windowText(d.prompt);
        EXPECT_EQ(text, utf16(promptText(hint)));
        EXPECT_TRUE(::GetWindowLongPtrW(d.prompt, GWL_STYLE) & SS_NOPREFIX) << "an & would be an underline";

        // The text, wrapped as the control wraps it, in the control's own font and width.
        const RECT box = clientRectOf(d.prompt);
        HDC dc = ::GetDC(d.prompt);
        HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(d.prompt, WM_GETFONT, 0, 0)));
        RECT need{0, 0, box.right - box.left, 0};
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &need,
                    DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
        ::SelectObject(dc, old);
        ::ReleaseDC(d.prompt, dc);
        EXPECT_LE(need.bottom, box.bottom - box.top) << "the prompt's text is cut off";
        EXPECT_LE(need.right, box.right - box.left);

        // Nothing overlaps, everything is inside the window, and the window is centred.
        const RECT edit = clientRectOf(d.edit), button = clientRectOf(d.button);
        RECT client{};
        ::GetClientRect(d.hwnd, &client);
        EXPECT_LE(box.bottom, edit.top);
        EXPECT_LE(edit.bottom, button.top);
        EXPECT_LE(button.bottom, client.bottom);
        EXPECT_EQ(edit.top - box.bottom, 6) << "the gap under the prompt stays as designed";
        const RECT w = windowRect(d.hwnd);
        EXPECT_EQ(w.right - w.left, 380);
        EXPECT_EQ(w.left, (1920 - 380) / 2);
        EXPECT_EQ(w.top, (1080 - (w.bottom - w.top)) / 2);
        if (hint.empty()) expectRect(w, 770, 435, 380, 210, "window without a hint");

        ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
        ASSERT_TRUE(d.answer());
    }
}

TEST(PromptWindow, TheWindowIsPaintedInTheDialogColour) {
    Dialog d("Codes & cards don't match.\n");
    ASSERT_TRUE(d.hwnd);
    EXPECT_EQ(::GetClassLongPtrW(d.hwnd, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
    // Between the prompt and the code field, and left of the code field: no control draws there.
    const RECT prompt = clientRectOf(d.prompt), edit = clientRectOf(d.edit);
    const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    for (POINT p : {POINT{(edit.left + edit.right) / 2, (prompt.bottom + edit.top) / 2},
                    POINT{edit.left / 2, (edit.top + edit.bottom) / 2}}) {
        ::ClientToScreen(d.hwnd, &p);
        EXPECT_TRUE(test::eventually([&] { return test::screenPixel(p.x, p.y) == face; }))
            << "at " << p.x << ", " << p.y << ": " << std::hex << test::screenPixel(p.x, p.y);
    }
    ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(d.answer());
}

}  // namespace
}  // namespace vrel::win
