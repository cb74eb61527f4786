#include "win/prompt_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

TEST(PromptWindow, LayoutControlsAndFontsAt96Dpi) {
    Dialog d("Pairing failed: wrong code\n");
    ASSERT_TRUE(d.hwnd);
    ASSERT_TRUE(d.edit && d.prompt && d.button);

    expectRect(windowRect(d.hwnd), 770, 435, 380, 210, "window");
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(d.hwnd, GWL_STYLE));
    EXPECT_EQ(style & 0x00CF0000, 0x00C80000u);  // caption and close box; no frame, min or max box
    EXPECT_EQ(::GetWindowLongPtrW(d.hwnd, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE), 0);

    expectRect(clientRectOf(d.prompt), 20, 12, 330, 48, "prompt");
    expectRect(clientRectOf(d.edit), 90, 66, 180, 40, "code field");
    expectRect(clientRectOf(d.button), 130, 118, 100, 34, "button");

    // The error line stands above the prompt.
    EXPECT_EQ(windowText(d.prompt),
              L"Pairing failed: wrong code\nEnter the 6-digit code from vrel.family\n(Add device, on your kid's card):");
    EXPECT_EQ(windowText(d.button), L"Pair");
    EXPECT_EQ(::GetDlgCtrlID(d.button), IDOK);
    const auto editStyle = static_cast<DWORD>(::GetWindowLongPtrW(d.edit, GWL_STYLE));
    EXPECT_EQ(editStyle & 0x00012001, 0x00012001u);
    // WS_BORDER is not checked: the edit control takes it off its style and draws the border itself.
    EXPECT_EQ(::SendMessageW(d.edit, EM_GETLIMITTEXT, 0, 0), 6);
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(d.button, GWL_STYLE)) & 0x000100FF, 0x00010001u);

    const LOGFONTW f = fontOf(d.prompt), big = fontOf(d.edit), bf = fontOf(d.button);
    EXPECT_EQ(f.lfHeight, -16);
    EXPECT_EQ(f.lfWeight, 400);
    EXPECT_STREQ(f.lfFaceName, L"Segoe UI");
    EXPECT_EQ(big.lfHeight, -28);
    EXPECT_EQ(big.lfWeight, 700);
    EXPECT_EQ(bf.lfHeight, -16);

    EXPECT_EQ(::GetFocus(), nullptr);  // another thread's focus is not ours to see...
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    ::GetGUIThreadInfo(::GetWindowThreadProcessId(d.hwnd, nullptr), &gi);
    EXPECT_EQ(gi.hwndFocus, d.edit);  // ...but the dialog thread's focus is in the code field

    ::PostMessageW(d.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);  // the close box
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->code, "");
}

TEST(PromptWindow, FiveDigitsAndEnterKeepItOpenTheSixthAccepts) {
    Dialog d;
    ASSERT_TRUE(d.hwnd);
    EXPECT_EQ(windowText(d.prompt),
              L"Enter the 6-digit code from vrel.family\n(Add device, on your kid's card):");

    d.type(L"ab1");  // letters are refused by the field
    ASSERT_TRUE(d.fieldBecomes(L"1"));
    d.type(L"2345");
    d.key(VK_RETURN);
    d.key(VK_ESCAPE);  // Escape does nothing either
    d.type(L"x");      // handled after Enter and Escape: the window is still there to refuse it
    ASSERT_TRUE(d.fieldBecomes(L"12345"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(::IsWindow(d.hwnd));

    d.type(L"6");
    d.key(VK_RETURN);
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->code, "123456");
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
    EXPECT_EQ(a->code, "123456");
}

TEST(PromptWindow, SixPastedBytesAreAcceptedEvenIfNotDigits) {
    Dialog d;
    ASSERT_TRUE(d.hwnd);
    // Pasting bypasses the number style; three two-byte characters make six bytes.
    ::SendMessageW(d.edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"\u00e9\u00e9\u00e9"));
    d.key(VK_RETURN);
    const auto a = d.answer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->code, "\xc3\xa9\xc3\xa9\xc3\xa9");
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
        EXPECT_FALSE(a->ok);
    }
    EXPECT_LE(registrations, 1);
    const int after = registrations;
    Dialog third;
    ASSERT_TRUE(third.hwnd);
    ::PostMessageW(third.hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(third.answer());
    EXPECT_EQ(registrations, after);
}

TEST(PromptWindow, NoWindowMeansNoCodeAtOnce) {
    Stub s(pCreateWindowExW, [](DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                LPVOID) -> HWND { return nullptr; });
    auto answer = std::async(std::launch::async, [] { return askCode(""); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const CodeAnswer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, "");
}

TEST(PromptWindow, HintWithNulIsShownWithoutIt) {
    Dialog d(std::string("bad\0reply\n", 10));
    ASSERT_TRUE(d.hwnd);
    EXPECT_EQ(windowText(d.prompt).substr(0, 9), L"badreply\n");
    ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(d.answer());
}

}  // namespace
}  // namespace vrel::win
