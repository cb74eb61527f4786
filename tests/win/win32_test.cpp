#include "win/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using test::Stub;

// Windows paths ignore letter case, and the system folder may be reported as System32 or SYSTEM32,
// so paths are lowered before they are compared.
std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

TEST(Win32Table, BindsEachDllFromSystem32AtTheFirstCallOfOneOfItsProcedures) {
    // ctest runs each test in a process of its own; run together, an earlier test may have played.
    if (pPlaySoundW.bound()) GTEST_SKIP() << "winmm was bound earlier in this process";
    ASSERT_FALSE(::GetModuleHandleW(L"winmm.dll"));  // no static import loaded it
    EXPECT_FALSE(winmm.loaded());
    EXPECT_FALSE(pPlaySoundW.bound());

    call(pPlaySoundW, nullptr, nullptr, 0);  // stops any sound: harmless

    EXPECT_TRUE(winmm.loaded());
    EXPECT_TRUE(pPlaySoundW.bound());
    EXPECT_EQ(pPlaySoundW.address(), reinterpret_cast<decltype(pPlaySoundW)::Fn>(
                                         reinterpret_cast<void*>(::GetProcAddress(winmm.module(), "PlaySoundW"))));
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(winmm.module(), path, MAX_PATH);
    EXPECT_NE(lower(path).find(L"\\system32\\winmm.dll"), std::wstring::npos) << lower(path);
}

TEST(Win32Table, ConcurrentFirstCallsBindOnce) {
    // A Dll and a Proc that no other test uses, so the race for the first call really takes place
    // here even if kernel32 was bound elsewhere.
    static Dll dll{L"kernel32.dll"};
    static Proc<decltype(&::GetCurrentThreadId)> p{dll, "GetCurrentThreadId"};
    std::vector<std::thread> threads;
    std::vector<DWORD> ids(8), expected(8);
    // Holds the threads back until all eight have been started; otherwise the first might finish
    // binding before the last begins.
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Each thread writes only its own element of vectors that already have their full
            // size, so no lock is needed. i is captured by value because the loop goes on changing
            // it.
            ids[i] = p();
            expected[i] = ::GetCurrentThreadId();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(reinterpret_cast<void*>(p.address()),
              reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetCurrentThreadId")));
}

// An older Windows played through the binder's lookup: the entry points named in `missingEntries`
// are not found, and the DLLs named in `missingDlls` cannot be loaded. The report's message box and
// the exit are stand-ins, so the test sees what the user would be shown and how the process ends.
struct OlderWindows {
    struct Exited {
        UINT code;
    };
    static inline std::vector<std::string> missingEntries;
    static inline std::vector<std::wstring> missingDlls;
    static inline std::vector<std::pair<std::wstring, std::wstring>> boxes;  // text, caption
    static inline std::vector<std::string> logged;

    OlderWindows(std::vector<std::string> entries, std::vector<std::wstring> dlls) {
        missingEntries = std::move(entries);
        missingDlls = std::move(dlls);
        boxes.clear();
        logged.clear();
        lookup_ = replaceLookup({load, find});
        box_ = pMessageBoxW.replace(nullptr);  // bound anew through the stand-in lookup
        exit_ = pExitProcess.replace([](UINT code) { throw Exited{code}; });
        setMissingReport([](std::string_view line) { logLine(line); });
        setLogSink([](std::string_view line) { logged.emplace_back(line); });
    }
    ~OlderWindows() {
        replaceLookup(lookup_);
        pMessageBoxW.replace(box_);
        pExitProcess.replace(exit_);
        setMissingReport(nullptr);
        setLogSink(nullptr);
    }
    OlderWindows(const OlderWindows&) = delete;
    OlderWindows& operator=(const OlderWindows&) = delete;

    static HMODULE load(const wchar_t* file) {
        for (const auto& d : missingDlls) {
            if (d == file) return nullptr;
        }
        return ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    static FARPROC find(HMODULE m, const char* entry) {
        if (std::string_view(entry) == "MessageBoxW") {
            // Never the real box in a test: a stand-in that records it, when it is "there".
            for (const auto& e : missingEntries) {
                if (e == entry) return nullptr;
            }
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(+[](HWND, LPCWSTR text, LPCWSTR caption, UINT) {
                boxes.emplace_back(text, caption);
                return IDOK;
            }));
        }
        for (const auto& e : missingEntries) {
            if (e == entry) return nullptr;
        }
        return ::GetProcAddress(m, entry);
    }

private:
    Lookup lookup_;
    decltype(pMessageBoxW)::Fn box_;
    decltype(pExitProcess)::Fn exit_;
};

TEST(Win32Table, AMissingEntryPointSaysWhichWindowsItNeedsAndEnds) {
    static Dll absent{L"vrel-no-such-library.dll"};
    const std::wstring needs = L"vrel needs Windows 10, version 1703 or later";
    const struct {
        const char* name;
        Dll& dll;
        std::vector<std::string> missingEntries;
        std::vector<std::wstring> missingDlls;
        UINT code;
        std::vector<std::pair<std::wstring, std::wstring>> boxes;
        std::vector<std::string> logged;
    } cases[] = {
        {"an entry point of the table",
         user32,
         {"GetDpiForWindow"},
         {},
         ERROR_PROC_NOT_FOUND,
         {{needs, L"vrel"}},
         {"vrel needs Windows 10, version 1703 or later", "win32: entry point GetDpiForWindow not found in user32.dll"}},
        {"MessageBoxW as well: nothing to show",
         user32,
         {"GetDpiForWindow", "MessageBoxW"},
         {},
         ERROR_PROC_NOT_FOUND,
         {},
         {"vrel needs Windows 10, version 1703 or later", "win32: entry point GetDpiForWindow not found in user32.dll"}},
        {"a DLL",
         absent,
         {},
         {},
         ERROR_MOD_NOT_FOUND,
         {{needs, L"vrel"}},
         {"vrel needs Windows 10, version 1703 or later",
          "win32: cannot load vrel-no-such-library.dll from the system directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh entry each time: the table's own may have been bound by an earlier test.
        Proc<decltype(&::GetDpiForWindow)> entry{c.dll, "GetDpiForWindow"};
        std::optional<UINT> code;
        {
            OlderWindows older(c.missingEntries, c.missingDlls);
            try {
                entry(nullptr);
            } catch (const OlderWindows::Exited& e) {
                code = e.code;
            }
            EXPECT_EQ(OlderWindows::boxes, c.boxes);
            ASSERT_EQ(OlderWindows::logged.size(), c.logged.size());
            for (std::size_t i = 0; i < c.logged.size(); ++i) {
                EXPECT_NE(OlderWindows::logged[i].find(c.logged[i] + "\n"), std::string::npos)
                    << OlderWindows::logged[i];
            }
        }
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, c.code);
        EXPECT_FALSE(entry.bound());
    }
}

// An optional entry point leaves a missing one to its caller and never ends the process.
TEST(Win32Table, AMissingOptionalEntryPointIsTheCallersError) {
    Proc<decltype(&::GetDpiForWindow)> entry{user32, "GetDpiForWindow", Need::optional};
    OlderWindows older({"GetDpiForWindow"}, {});
    Error e = entry.bind();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "win32: entry point GetDpiForWindow not found in user32.dll");
    EXPECT_TRUE(OlderWindows::boxes.empty());
    EXPECT_TRUE(OlderWindows::logged.empty());
}

// The first call of an entry point binds it, and loading a DLL or looking up a name may set the
// thread's last-error value: what the caller's previous call left must still be there, whichever
// entry point reads it first (GetLastError itself included).
TEST(Win32Table, BindingKeepsTheLastErrorValue) {
    static Dll dll{L"kernel32.dll"};
    static Dll absent{L"vrel-no-such-library.dll"};
    Proc<decltype(&::GetLastError)> getLastError{dll, "GetLastError"};
    Proc<decltype(&::GetLastError)> missing{absent, "GetLastError", Need::optional};
    ::SetLastError(ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(missing.bind());  // a failed load sets ERROR_MOD_NOT_FOUND underneath
    EXPECT_EQ(getLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(getLastError.bound());
}

// A common DC goes back to the window it came from, once.
TEST(Win32Owners, AWindowDcIsReleasedWithItsWindow) {
    static std::vector<std::pair<HWND, HDC>> released;
    released.clear();
    Stub s(pReleaseDC, [](HWND w, HDC dc) -> int {
        released.emplace_back(w, dc);
        return 1;
    });
    const auto window = reinterpret_cast<HWND>(0x1230);
    const auto dc = reinterpret_cast<HDC>(0x7890);
    {
        unique_window_dc owner(WindowDC{window, dc});
        unique_window_dc moved(std::move(owner));
        unique_window_dc none;
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(released, (std::vector<std::pair<HWND, HDC>>{{window, dc}}));
}

TEST(Win32Texts, Utf8ToUtf16) {
    const struct {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"", L""},
        {"Pair", L"Pair"},
        {"caf\xc3\xa9", L"caf\u00e9"},
        {"\xe2\x82\xac", L"\u20ac"},
        {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // outside the BMP: a surrogate pair
        {"a\xff"
         "b",
         L"a\ufffd"
         L"b"},                     // never a valid byte
        {"a\xe2\x82", L"a\ufffd"},  // cut short at the end
        {"\xe2\x82"
         "a",
         L"\ufffd"
         L"a"},                           // cut short before an ASCII byte
        {"\xc0\x80", L"\ufffd\ufffd"},    // overlong NUL
        {"\xed\xa0\x80", L"\ufffd"},      // an encoded surrogate
        {"\xf4\x90\x80\x80", L"\ufffd"},  // beyond U+10FFFF
        {std::string("a\0b", 3), L"ab"},  // NUL dropped, the rest kept
        {"Tom & Jerry", L"Tom & Jerry"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16(c.in), c.out) << c.in;
    }
}

TEST(Win32Texts, StrOfTheEmptyTextIsALoneNulAndUtf8RoundTrips) {
    const str empty("");
    EXPECT_EQ(empty.get()[0], L'\0');
    EXPECT_EQ(empty.size(), 0);

    for (std::string s : {"123456", "\xc3\xa9\xc3\xa9\xc3\xa9", "\xf0\x9f\x98\x80 ok"}) {
        EXPECT_EQ(utf8(utf16(s)), s);
    }
    EXPECT_EQ(utf8(std::wstring(L"a\xd800"
                                L"b")),
              "a\xef\xbf\xbd"
              "b");  // lone surrogate
}

TEST(Win32Routines, DpiScale) {
    // Static, so that the lambda can read it without a capture.
    static UINT dpi = 0;
    Stub s(pGetDpiForWindow, [](HWND) -> UINT { return dpi; });
    // The scale is the DPI divided by 96, for example 120 / 96 = 1.25. A DPI of 0 means failure
    // and must give 1.0, not a scale of 0. All these results are exact in a double, so EXPECT_EQ
    // is enough.
    for (auto [d, want] : {std::pair{96u, 1.0}, {120u, 1.25}, {144u, 1.5}, {192u, 2.0}, {0u, 1.0}}) {
        dpi = d;
        EXPECT_EQ(dpiScale(nullptr), want) << d;
    }
    // With the real entry point, a handle that is no window has no DPI.
    dpi = 0;
}

TEST(Win32Routines, DpiScaleOfANonWindowIsOne) { EXPECT_EQ(dpiScale(reinterpret_cast<HWND>(0x1234)), 1.0); }

TEST(Win32Routines, FontAsksForSegoeUiAtAPixelHeight) {
    struct Args {
        int height, width, esc, orient, weight;
        DWORD italic, underline, strike, charset, outPrec, clipPrec, quality, pitch;
        std::wstring face;
    };
    static Args got{};
    Stub s(pCreateFontW,
           [](int h, int w, int e, int o, int wt, DWORD it, DWORD ul, DWORD so, DWORD cs, DWORD op, DWORD cp, DWORD q,
              DWORD pf, LPCWSTR face) -> HFONT {
               got = {h, w, e, o, wt, it, ul, so, cs, op, cp, q, pf, face};
               return reinterpret_cast<HFONT>(0x77);
           });
    EXPECT_EQ(font(16, 400), reinterpret_cast<HFONT>(0x77));
    EXPECT_EQ(got.height, -16);
    EXPECT_EQ(got.weight, 400);
    EXPECT_EQ(got.width + got.esc + got.orient, 0);
    EXPECT_EQ(got.italic + got.underline + got.strike + got.outPrec + got.clipPrec + got.pitch, 0u);
    EXPECT_EQ(got.charset, 1u);
    EXPECT_EQ(got.quality, 5u);
    EXPECT_EQ(got.face, L"Segoe UI");
}

TEST(Win32Routines, FontIsARealFont) {
    unique_font f(font(28, 700));
    ASSERT_TRUE(f);
    LOGFONTW lf{};
    // GetObjectW reports the font as it was asked for, so the face name below does not depend on
    // which fonts are installed.
    ASSERT_EQ(::GetObjectW(f.get(), sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfHeight, -28);
    EXPECT_EQ(lf.lfWeight, 700);
    EXPECT_STREQ(lf.lfFaceName, L"Segoe UI");
}

LRESULT CALLBACK testProc(HWND h, UINT m, WPARAM w, LPARAM l) { return ::DefWindowProcW(h, m, w, l); }

TEST(Win32Routines, RegisterClassFillsOnlyProcInstanceCursorAndName) {
    static wndClassEx seen{};
    static std::wstring seenName;
    Stub s(pRegisterClassExW, [](const WNDCLASSEXW* wc) -> ATOM {
        seen = *wc;
        // The text is copied during the call. The later comparison of pointers shows that the name
        // returned is the very one that was registered, and it has to stay readable after
        // registerClass returns.
        seenName = wc->lpszClassName;
        return 1;
    });
    const wchar_t* name = registerClass("vrelTestClass", testProc);
    EXPECT_EQ(std::wstring(name), L"vrelTestClass");
    EXPECT_EQ(seenName, L"vrelTestClass");
    EXPECT_EQ(seen.lpszClassName, name);
    // The size of WNDCLASSEXW in a 64-bit build; RegisterClassExW uses this field to recognise the
    // structure.
    EXPECT_EQ(seen.cbSize, 80u);
    EXPECT_EQ(seen.lpfnWndProc, testProc);
    EXPECT_EQ(seen.hInstance, ::GetModuleHandleW(nullptr));
    EXPECT_EQ(seen.hCursor, ::LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(seen.style, 0u);
    EXPECT_EQ(seen.cbClsExtra, 0);
    EXPECT_EQ(seen.cbWndExtra, 0);
    EXPECT_EQ(seen.hIcon, nullptr);
    EXPECT_EQ(seen.hbrBackground, nullptr);
    EXPECT_EQ(seen.lpszMenuName, nullptr);
    EXPECT_EQ(seen.hIconSm, nullptr);
}

TEST(Win32Routines, RegisterClassRegistersAUsableClass) {
    const wchar_t* name = registerClass("vrelTestClassReal", testProc);
    // Without WS_VISIBLE the window never appears on the screen.
    HWND h = ::CreateWindowExW(0, name, L"t", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(h, GWLP_WNDPROC)), testProc);
    ::DestroyWindow(h);
}

// A scripted GetMessageW: each entry is the result to return and the message id to hand out.
struct Scripted {
    BOOL result;
    UINT message;
};
std::vector<Scripted> script;
std::size_t scriptPos = 0;
std::vector<UINT> dialogSeen, translated, dispatched;
UINT consumedByDialog = 0;

// Needed before each messageLoop call: the position and the records would otherwise carry over
// from the previous script.
void resetLoop(std::vector<Scripted> s, UINT consumed) {
    script = std::move(s);
    scriptPos = 0;
    dialogSeen.clear();
    translated.clear();
    dispatched.clear();
    consumedByDialog = consumed;
}

TEST(Win32Routines, MessageLoop) {
    Stub get(pGetMessageW, [](LPMSG m, HWND, UINT, UINT) -> BOOL {
        if (scriptPos >= script.size()) return 0;  // never reached by a correct loop
        m->message = script[scriptPos].message;
        // The position moves on with each message handed out, so afterwards scriptPos tells how
        // many the loop fetched.
        return script[scriptPos++].result;
    });
    Stub isDlg(pIsDialogMessageW, [](HWND, LPMSG m) -> BOOL {
        dialogSeen.push_back(m->message);
        return m->message == consumedByDialog;
    });
    Stub tr(pTranslateMessage, [](const MSG* m) -> BOOL {
        translated.push_back(m->message);
        return 0;
    });
    Stub di(pDispatchMessageW, [](const MSG* m) -> LRESULT {
        dispatched.push_back(m->message);
        return 0;
    });

    // No dialog: IsDialogMessageW is never asked; WM_QUIT ends the loop undispatched.
    resetLoop({{1, WM_KEYDOWN}, {1, WM_CHAR}, {0, WM_QUIT}, {1, WM_PAINT}}, WM_KEYDOWN);
    messageLoop(nullptr);
    EXPECT_TRUE(dialogSeen.empty());
    EXPECT_EQ(translated, (std::vector<UINT>{WM_KEYDOWN, WM_CHAR}));
    EXPECT_EQ(dispatched, (std::vector<UINT>{WM_KEYDOWN, WM_CHAR}));
    // Three of the four entries were fetched: WM_PAINT, which follows WM_QUIT, was never asked
    // for.
    EXPECT_EQ(scriptPos, 3u);

    // With a dialog: what it consumes is neither translated nor dispatched.
    resetLoop({{1, WM_KEYDOWN}, {1, WM_CHAR}, {0, WM_QUIT}}, WM_KEYDOWN);
    // The handle only has to be non-null, as the stub ignores it.
    messageLoop(reinterpret_cast<HWND>(0x42));
    EXPECT_EQ(dialogSeen, (std::vector<UINT>{WM_KEYDOWN, WM_CHAR}));
    EXPECT_EQ(translated, (std::vector<UINT>{WM_CHAR}));
    EXPECT_EQ(dispatched, (std::vector<UINT>{WM_CHAR}));

    // A GetMessageW failure (-1) ends the loop as WM_QUIT does.
    resetLoop({{1, WM_CHAR}, {-1, WM_NULL}, {1, WM_PAINT}}, 0);
    messageLoop(nullptr);
    EXPECT_EQ(dispatched, (std::vector<UINT>{WM_CHAR}));
    // -1 is not zero, so a loop that tested only for zero would go on and dispatch the failed
    // message and then WM_PAINT. Two fetches show that it stopped at the failure.
    EXPECT_EQ(scriptPos, 2u);
}

TEST(Win32Constants, MatchTheSdk) {
    EXPECT_EQ(wsPopup, static_cast<DWORD>(WS_POPUP));
    EXPECT_EQ(wsCaption | wsSysMenu, static_cast<DWORD>(0x00C80000));
    // Each constant adds bits of its own, so a wrong one changes the sum: 0x8 + 0x80 + 0x20 +
    // 0x80000 + 0x08000000 = 0x080800A8.
    EXPECT_EQ(wsExTopmost | wsExToolWin | wsExTransp | wsExLayered | wsExNoActive, 0x080800A8u);
    EXPECT_EQ(esCenter | esNumber | wsBorder | wsTabStop, 0x00812001u);
    EXPECT_EQ(bsDefPush | wsTabStop, 0x00010001u);
    EXPECT_EQ(gwlExStyle, GWL_EXSTYLE);
    EXPECT_EQ(hwndTopmost, HWND_TOPMOST);
    EXPECT_EQ(wmApp, static_cast<UINT>(WM_APP));
    EXPECT_EQ(dtEndEllips, static_cast<UINT>(DT_END_ELLIPSIS));
    EXPECT_EQ(sndMemory | sndAsync, static_cast<DWORD>(SND_MEMORY | SND_ASYNC));
    EXPECT_EQ(emLimitText, static_cast<UINT>(EM_LIMITTEXT));
    EXPECT_EQ(maNoActivate, MA_NOACTIVATE);
}

}  // namespace
}  // namespace vrel::win
