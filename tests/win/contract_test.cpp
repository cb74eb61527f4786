// Each documented rule of the contract layer broken on purpose through the table, and kept: the layer
// must report the first and stay quiet on the second. Where the real call would misbehave (a tray
// icon, a process, a registry value, a security package) a stand-in takes its place; the rules run
// either way, since they sit in front of whatever the table calls.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <dpapi.h>
#define SECURITY_WIN32
#include <security.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "contract/contract_win.h"
#include "win/win32.h"
#include "win_test_util.h"

namespace vrel::win {
namespace {

using contract::Expect;
using test::Stub;

// Entry points the agent calls outside this table today; the rules key on their names, so the same
// rule holds once they pass it.
constinit Dll shell32Dll{L"shell32.dll"};
constinit Dll kernelDll{L"kernel32.dll"};
constinit Dll advapiDll{L"advapi32.dll"};
constinit Dll ole32Dll{L"ole32.dll"};
constinit Dll secur32Dll{L"secur32.dll"};
constinit Dll crypt32Dll{L"crypt32.dll"};
constinit Dll winhttpDll{L"winhttp.dll"};
constinit Proc<decltype(&::Shell_NotifyIconW)> tShell_NotifyIconW{shell32Dll, "Shell_NotifyIconW"};
constinit Proc<decltype(&::TrackPopupMenu)> tTrackPopupMenu{user32, "TrackPopupMenu"};
constinit Proc<decltype(&::UpdateLayeredWindow)> tUpdateLayeredWindow{user32, "UpdateLayeredWindow"};
constinit Proc<decltype(&::RegisterSuspendResumeNotification)> tRegisterSuspendResumeNotification{
    user32, "RegisterSuspendResumeNotification"};
constinit Proc<decltype(&::UnregisterSuspendResumeNotification)> tUnregisterSuspendResumeNotification{
    user32, "UnregisterSuspendResumeNotification"};
constinit Proc<decltype(&::CreateProcessW)> tCreateProcessW{kernelDll, "CreateProcessW"};
constinit Proc<decltype(&::ResumeThread)> tResumeThread{kernelDll, "ResumeThread"};
constinit Proc<decltype(&::TerminateProcess)> tTerminateProcess{kernelDll, "TerminateProcess"};
constinit Proc<decltype(&::CloseHandle)> tCloseHandle{kernelDll, "CloseHandle"};
constinit Proc<decltype(&::LocalFree)> tLocalFree{kernelDll, "LocalFree"};
constinit Proc<decltype(&::RegSetValueExW)> tRegSetValueExW{advapiDll, "RegSetValueExW"};
constinit Proc<decltype(&::CoCreateInstance)> tCoCreateInstance{ole32Dll, "CoCreateInstance"};
constinit Proc<decltype(&::CoInitializeEx)> tCoInitializeEx{ole32Dll, "CoInitializeEx"};
constinit Proc<decltype(&::CoUninitialize)> tCoUninitialize{ole32Dll, "CoUninitialize"};
constinit Proc<decltype(&::InitializeSecurityContextW)> tInitializeSecurityContextW{secur32Dll,
                                                                                    "InitializeSecurityContextW"};
constinit Proc<decltype(&::FreeContextBuffer)> tFreeContextBuffer{secur32Dll, "FreeContextBuffer"};
constinit Proc<decltype(&::CryptProtectData)> tCryptProtectData{crypt32Dll, "CryptProtectData"};
constinit Proc<decltype(&::WinHttpOpen)> tWinHttpOpen{winhttpDll, "WinHttpOpen"};
constinit Proc<decltype(&::WinHttpConnect)> tWinHttpConnect{winhttpDll, "WinHttpConnect"};
constinit Proc<decltype(&::WinHttpOpenRequest)> tWinHttpOpenRequest{winhttpDll, "WinHttpOpenRequest"};
constinit Proc<decltype(&::WinHttpCloseHandle)> tWinHttpCloseHandle{winhttpDll, "WinHttpCloseHandle"};

// Each test starts from nothing tracked and leaves nothing tracked for the exit's check.
class Contract : public ::testing::Test {
protected:
    void SetUp() override { contract::reset(); }
    void TearDown() override { contract::reset(); }
};

// A handler that paints, in response to whatever message the test sends.
UINT paintOn = WM_PAINT;
LRESULT CALLBACK testProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == paintOn) {
        PaintScope ps(h);
        return 0;
    }
    return ::DefWindowProcW(h, m, w, l);
}

// A window of a class registered through the table with `style`, made with `exStyle`.
HWND makeWindow(const wchar_t* cls, UINT style, DWORD exStyle) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = style;
    wc.lpfnWndProc = testProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    pRegisterClassExW(&wc);
    return pCreateWindowExW(exStyle, cls, L"contract", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            ::GetModuleHandleW(nullptr), nullptr);
}

TEST_F(Contract, ALayeredWindowNeverHasAClassDC) {
    struct Case {
        const wchar_t* cls;
        UINT style;
        DWORD exStyle;
        int breaks;
    } cases[] = {
        {L"vrelOwnDCLayered", CS_OWNDC, WS_EX_LAYERED, 1},
        {L"vrelClassDCLayered", CS_CLASSDC, WS_EX_LAYERED | WS_EX_TOPMOST, 1},
        {L"vrelOwnDCPlain", CS_OWNDC, WS_EX_TOPMOST, 0},
        {L"vrelCommonLayered", CS_HREDRAW, WS_EX_LAYERED, 0},
    };
    for (const Case& c : cases) {
        Expect e("layered-class-dc");
        const HWND h = makeWindow(c.cls, c.style, c.exStyle);
        EXPECT_EQ(e.seen(), c.breaks) << e.last();
        if (c.breaks) {
            EXPECT_NE(e.last().find("page: Extended Window Styles"), std::string::npos) << e.last();
        }
        if (h) ::DestroyWindow(h);
    }
    // Layering added later to a window of a class with its own DC.
    const HWND h = makeWindow(L"vrelOwnDCLater", CS_OWNDC, 0);
    Expect e("layered-class-dc");
    pSetWindowLongPtrW(h, GWL_EXSTYLE, WS_EX_LAYERED);
    EXPECT_EQ(e.seen(), 1);
    ::DestroyWindow(h);
}

TEST_F(Contract, LayeredAttributesOnlyOnALayeredWindowAndNeverWithUpdateLayeredWindow) {
    Stub u(tUpdateLayeredWindow,
           [](HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD) -> BOOL { return TRUE; });
    const HWND plain = makeWindow(L"vrelPlainAttr", 0, 0);
    {
        Expect e("attributes-on-layered");
        pSetLayeredWindowAttributes(plain, 0, 200, LWA_ALPHA);
        EXPECT_EQ(e.seen(), 1);
    }
    const HWND layered = makeWindow(L"vrelLayeredAttr", 0, WS_EX_LAYERED);
    {
        Expect e("attributes-on-layered");
        pSetLayeredWindowAttributes(layered, 0, 200, LWA_ALPHA);
        EXPECT_EQ(e.seen(), 0);
    }
    {
        Expect e("attributes-then-update");
        tUpdateLayeredWindow(layered, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, ULW_OPAQUE);
        EXPECT_EQ(e.seen(), 1);
        // Clearing the layering bit and setting it again makes the window new to UpdateLayeredWindow.
        pSetWindowLongPtrW(layered, GWL_EXSTYLE, 0);
        pSetWindowLongPtrW(layered, GWL_EXSTYLE, WS_EX_LAYERED);
        tUpdateLayeredWindow(layered, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, ULW_OPAQUE);
        EXPECT_EQ(e.seen(), 1);
    }
    ::DestroyWindow(plain);
    ::DestroyWindow(layered);
}

TEST_F(Contract, NoObjectIsDeletedWhileSelected) {
    const HDC dc = pCreateCompatibleDC(nullptr);
    const HBRUSH brush = pCreateSolidBrush(RGB(1, 2, 3));
    const HGDIOBJ old = pSelectObject(dc, brush);
    {
        Expect e("delete-selected");
        pDeleteObject(brush);
        EXPECT_EQ(e.seen(), 1) << "selected";
    }
    pSelectObject(dc, old);
    const HBRUSH other = pCreateSolidBrush(RGB(4, 5, 6));
    {
        Expect e("delete-selected");
        pDeleteObject(brush);
        pDeleteObject(other);
        EXPECT_EQ(e.seen(), 0) << "put back, and never selected";
    }
    pDeleteDC(dc);
}

TEST_F(Contract, EverySelectionIsRestoredBeforeTheDCGoesBack) {
    const HWND h = makeWindow(L"vrelSelections", 0, 0);
    const HFONT f = font(12, 400);
    struct Case {
        const char* what;
        bool restore;
        int breaks;
    } cases[] = {{"restored", true, 0}, {"left selected", false, 1}};
    for (const Case& c : cases) {
        // A DC of the window and a memory DC: ReleaseDC and DeleteDC alike.
        for (int kind = 0; kind < 2; ++kind) {
            const HDC dc = kind == 0 ? pGetDC(h) : pCreateCompatibleDC(nullptr);
            const HGDIOBJ old = pSelectObject(dc, f);
            if (c.restore) pSelectObject(dc, old);
            Expect e("restore-selections");
            if (kind == 0) {
                pReleaseDC(h, dc);
            } else {
                pDeleteDC(dc);
            }
            EXPECT_EQ(e.seen(), c.breaks) << c.what << (kind == 0 ? " ReleaseDC" : " DeleteDC");
        }
    }
    pDeleteObject(f);
    ::DestroyWindow(h);
}

TEST_F(Contract, ReleaseDCOnlyOnTheThreadOfGetDC) {
    const HWND h = makeWindow(L"vrelDCThread", 0, 0);
    {
        Expect e("release-dc-thread");
        const HDC dc = pGetDC(h);
        std::thread([&] { pReleaseDC(h, dc); }).join();
        EXPECT_EQ(e.seen(), 1);
    }
    {
        Expect e("release-dc-thread");
        const HDC dc = pGetDC(h);
        pReleaseDC(h, dc);
        EXPECT_EQ(e.seen(), 0);
    }
    ::DestroyWindow(h);
}

TEST_F(Contract, BeginPaintAndEndPaintOnlyForWMPaint) {
    const HWND h = makeWindow(L"vrelPaintOnly", 0, 0);
    ::ShowWindow(h, SW_SHOWNOACTIVATE);
    {
        Expect e("paint-in-wm-paint");
        paintOn = WM_PAINT;
        ::InvalidateRect(h, nullptr, FALSE);
        // The window's WM_PAINT comes once nothing else is queued; the loop passes the table.
        MSG m{};
        while (pGetMessageW(&m, nullptr, 0, 0) > 0) {
            pDispatchMessageW(&m);
            if (m.message == WM_PAINT && m.hwnd == h) break;
        }
        EXPECT_EQ(m.message, static_cast<UINT>(WM_PAINT));
        EXPECT_EQ(e.seen(), 0) << e.last();
    }
    {
        Expect e("paint-in-wm-paint");
        paintOn = WM_USER + 7;
        pSendMessageW(h, WM_USER + 7, 0, 0);
        EXPECT_EQ(e.seen(), 2) << "BeginPaint and EndPaint for another message";
    }
    {
        Expect e("paint-in-wm-paint");
        PaintScope outside(h);
        EXPECT_EQ(e.seen(), 1) << "BeginPaint outside the procedure";
    }
    paintOn = WM_PAINT;
    ::DestroyWindow(h);
}

TEST_F(Contract, WindowCallsOnlyOnTheWindowsThread) {
    // Stand-ins: the rule is judged before the call, and no real call crosses threads here.
    Stub d(pDestroyWindow, [](HWND) -> BOOL { return FALSE; });
    Stub t(pSetTimer, [](HWND, UINT_PTR id, UINT, TIMERPROC) -> UINT_PTR { return id; });
    Stub f(pSetFocus, [](HWND) -> HWND { return nullptr; });
    const HWND h = makeWindow(L"vrelOwnThread", 0, 0);
    struct Case {
        const char* rule;
        void (*call)(HWND);
    } cases[] = {
        {"destroy-own-thread", [](HWND w) { pDestroyWindow(w); }},
        {"timer-own-thread", [](HWND w) { pSetTimer(w, 1, 250, nullptr); }},
        {"focus-own-thread", [](HWND w) { pSetFocus(w); }},
    };
    for (const Case& c : cases) {
        Expect e(c.rule);
        c.call(h);
        EXPECT_EQ(e.seen(), 0) << c.rule << " on the window's thread";
        std::thread([&] { c.call(h); }).join();
        EXPECT_EQ(e.seen(), 1) << c.rule << " on another thread";
    }
    ::DestroyWindow(h);
}

TEST_F(Contract, KillTimerNamesTheWindowItsTimerWasSetOn) {
    // Real timers on two windows of this thread; none runs long enough to fire.
    const HWND a = makeWindow(L"vrelTimerA", 0, 0);
    const HWND b = makeWindow(L"vrelTimerB", 0, 0);
    struct Case {
        const char* name;
        void (*calls)(HWND a, HWND b);
        int broken;
    } cases[] = {
        {"killed with the window it was set on",
         [](HWND a, HWND) {
             pSetTimer(a, 7, 60000, nullptr);
             pKillTimer(a, 7);
         },
         0},
        {"killed with no window",
         [](HWND a, HWND) {
             pSetTimer(a, 7, 60000, nullptr);
             pKillTimer(nullptr, 7);
         },
         1},
        {"killed with another window of the thread",
         [](HWND a, HWND b) {
             pSetTimer(a, 7, 60000, nullptr);
             pKillTimer(b, 7);
         },
         1},
        {"the same identifier on each window, each killed with its own",
         [](HWND a, HWND b) {
             pSetTimer(a, 7, 60000, nullptr);
             pSetTimer(b, 7, 60000, nullptr);
             pKillTimer(b, 7);
             pKillTimer(a, 7);
         },
         0},
        {"a timer not running, killed again",
         [](HWND a, HWND) {
             pSetTimer(a, 7, 60000, nullptr);
             pKillTimer(a, 7);
             pKillTimer(a, 7);
             pKillTimer(nullptr, 7);
         },
         0},
        {"a timer without a window, killed with its returned identifier",
         [](HWND, HWND) { pKillTimer(nullptr, pSetTimer(nullptr, 0, 60000, nullptr)); }, 0},
        {"a timer without a window, killed with a window",
         [](HWND a, HWND) {
             const UINT_PTR id = pSetTimer(nullptr, 0, 60000, nullptr);
             pKillTimer(a, id);
             pKillTimer(nullptr, id);
         },
         1},
    };
    for (const Case& c : cases) {
        Expect e("kill-timer-window");
        c.calls(a, b);
        EXPECT_EQ(e.seen(), c.broken) << c.name << ": " << e.last();
        ::KillTimer(a, 7);
        ::KillTimer(b, 7);
    }
    // A window's timers end with it: its identifier is free for the thread's other windows.
    pSetTimer(a, 7, 60000, nullptr);
    pDestroyWindow(a);
    Expect e("kill-timer-window");
    pKillTimer(b, 7);
    EXPECT_EQ(e.seen(), 0) << e.last();
    pDestroyWindow(b);
}

NOTIFYICONDATAW icon(HWND h) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = h;
    d.uID = 1;
    d.uFlags = NIF_TIP;
    std::wcscpy(d.szTip, L"vrel");
    return d;
}

TEST_F(Contract, TrayDataIsWholeAndEveryAddIsFollowedBySetVersion) {
    Stub s(tShell_NotifyIconW, [](DWORD, PNOTIFYICONDATAW) -> BOOL { return TRUE; });
    const HWND h = makeWindow(L"vrelTray", 0, 0);
    {
        Expect e("tray-cbsize");
        NOTIFYICONDATAW d = icon(h);
        tShell_NotifyIconW(NIM_MODIFY, &d);
        d.cbSize = NOTIFYICONDATAW_V2_SIZE;
        tShell_NotifyIconW(NIM_MODIFY, &d);
        EXPECT_EQ(e.seen(), 1);
    }
    struct Case {
        UINT flags;
        wchar_t* field;
        std::size_t units;
        const char* what;
    };
    NOTIFYICONDATAW d = icon(h);
    for (const Case& c :
         {Case{NIF_TIP, d.szTip, std::size(d.szTip), "szTip"}, Case{NIF_INFO, d.szInfo, std::size(d.szInfo), "szInfo"},
          Case{NIF_INFO, d.szInfoTitle, std::size(d.szInfoTitle), "szInfoTitle"}}) {
        Expect e("tray-text-lengths");
        d = icon(h);
        d.uFlags = c.flags;
        std::wmemset(c.field, L'x', c.units - 1);  // the longest text there is room for
        tShell_NotifyIconW(NIM_MODIFY, &d);
        EXPECT_EQ(e.seen(), 0) << c.what;
        c.field[c.units - 1] = L'x';  // and one more character: no room left for the null
        tShell_NotifyIconW(NIM_MODIFY, &d);
        EXPECT_EQ(e.seen(), 1) << c.what;
    }
    {
        Expect e("tray-setversion");
        NOTIFYICONDATAW a = icon(h);
        a.uVersion = NOTIFYICON_VERSION_4;
        tShell_NotifyIconW(NIM_ADD, &a);
        tShell_NotifyIconW(NIM_SETVERSION, &a);
        tShell_NotifyIconW(NIM_MODIFY, &a);
        EXPECT_EQ(e.seen(), 0);
        tShell_NotifyIconW(NIM_ADD, &a);
        tShell_NotifyIconW(NIM_MODIFY, &a);
        EXPECT_EQ(e.seen(), 1) << "modified before its version was set";
        contract::reset();
        tShell_NotifyIconW(NIM_ADD, &a);
        Stub g(pGetMessageW, [](LPMSG, HWND, UINT, UINT) -> BOOL { return 0; });
        MSG m{};
        pGetMessageW(&m, nullptr, 0, 0);
        EXPECT_EQ(e.seen(), 2) << "waiting for messages before its version was set";
    }
    ::DestroyWindow(h);
}

TEST_F(Contract, TheTrayMenuHasItsOwnerInFrontAndAWMNullAfter) {
    Stub t(tTrackPopupMenu, [](HMENU, UINT, int, int, int, HWND, const RECT*) -> BOOL { return 0; });
    Stub f(pSetForegroundWindow, [](HWND) -> BOOL { return TRUE; });
    Stub g(pGetMessageW, [](LPMSG, HWND, UINT, UINT) -> BOOL { return 0; });
    const HWND h = makeWindow(L"vrelMenuOwner", 0, 0);  // hidden: never the foreground by itself
    MSG m{};
    {
        Expect e("menu-foreground");
        tTrackPopupMenu(nullptr, TPM_RETURNCMD, 0, 0, 0, h, nullptr);
        pPostMessageW(h, WM_NULL, 0, 0);
        EXPECT_EQ(e.seen(), 1);
        pSetForegroundWindow(h);
        tTrackPopupMenu(nullptr, TPM_RETURNCMD, 0, 0, 0, h, nullptr);
        pPostMessageW(h, WM_NULL, 0, 0);
        EXPECT_EQ(e.seen(), 1);
    }
    contract::reset();
    pSetForegroundWindow(h);
    {
        Expect e("menu-wm-null");
        tTrackPopupMenu(nullptr, TPM_RETURNCMD, 0, 0, 0, h, nullptr);
        pPostMessageW(h, WM_NULL, 0, 0);
        pGetMessageW(&m, nullptr, 0, 0);
        EXPECT_EQ(e.seen(), 0);
        tTrackPopupMenu(nullptr, TPM_RETURNCMD, 0, 0, 0, h, nullptr);
        pGetMessageW(&m, nullptr, 0, 0);
        EXPECT_EQ(e.seen(), 1) << "no WM_NULL before waiting";
    }
    ::DestroyWindow(h);
}

TEST_F(Contract, ACommandLineIsWritableAndASuspendedProcessIsResumed) {
    Stub c(tCreateProcessW,
           [](LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
              LPSTARTUPINFOW, LPPROCESS_INFORMATION pi) -> BOOL {
               pi->hProcess = reinterpret_cast<HANDLE>(0x1110);
               pi->hThread = reinterpret_cast<HANDLE>(0x1114);
               return TRUE;
           });
    Stub r(tResumeThread, [](HANDLE) -> DWORD { return 1; });
    Stub k(tTerminateProcess, [](HANDLE, UINT) -> BOOL { return TRUE; });
    Stub h(tCloseHandle, [](HANDLE) -> BOOL { return TRUE; });
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    {
        Expect e("command-line-writable");
        static const wchar_t literal[] = L"\"C:\\vrel\\vrel-agent.exe\"";
        tCreateProcessW(nullptr, const_cast<wchar_t*>(literal), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        EXPECT_EQ(e.seen(), 1) << "a constant";
        std::wstring line = literal;
        tCreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        EXPECT_EQ(e.seen(), 1) << "a copy";
    }
    std::wstring line = L"agent";
    struct Case {
        const char* what;
        void (*between)(const PROCESS_INFORMATION&);
        int breaks;
    } cases[] = {
        {"closed while suspended", [](const PROCESS_INFORMATION&) {}, 1},
        {"resumed", [](const PROCESS_INFORMATION& p) { tResumeThread(p.hThread); }, 0},
        {"terminated", [](const PROCESS_INFORMATION& p) { tTerminateProcess(p.hProcess, 1); }, 0},
    };
    for (const Case& cs : cases) {
        Expect e("suspended-resumed");
        tCreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
        cs.between(pi);
        tCloseHandle(pi.hThread);
        EXPECT_EQ(e.seen(), cs.breaks) << cs.what;
        contract::reset();
    }
    {
        Expect e("suspended-resumed");
        tCreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
        contract::checkBuffersFreed();
        EXPECT_EQ(e.seen(), 1) << "never resumed by the end";
    }
}

TEST_F(Contract, RegistryTextsCountTheirNulls) {
    Stub s(tRegSetValueExW, [](HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) -> LSTATUS { return ERROR_SUCCESS; });
    static const wchar_t text[] = L"\"C:\\vrel\\vrel-agent.exe\"";
    static const wchar_t multi[] = L"a\0b\0";  // with the literal's own null: two at the end
    const DWORD number = 5;
    struct Case {
        DWORD type;
        const void* data;
        DWORD bytes;
        int breaks;
    } cases[] = {
        {REG_SZ, text, sizeof text, 0},         {REG_SZ, text, sizeof text - sizeof(wchar_t), 1},
        {REG_SZ, text, sizeof text - 1, 1},     {REG_EXPAND_SZ, text, sizeof text - sizeof(wchar_t), 1},
        {REG_MULTI_SZ, multi, sizeof multi, 0}, {REG_MULTI_SZ, multi, sizeof multi - sizeof(wchar_t), 1},
        {REG_DWORD, &number, sizeof number, 0}, {REG_SZ, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        Expect e("reg-sz-size");
        tRegSetValueExW(HKEY_CURRENT_USER, L"v", 0, c.type, static_cast<const BYTE*>(c.data), c.bytes);
        EXPECT_EQ(e.seen(), c.breaks) << "type " << c.type << ", " << c.bytes << " bytes";
    }
}

TEST_F(Contract, ComObjectsAreMadeOnlyOnAnInitialisedThread) {
    Stub s(tCoCreateInstance, [](REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* out) -> HRESULT {
        *out = nullptr;
        return E_NOTIMPL;
    });
    void* obj = nullptr;
    static const GUID none{};
    Expect e("com-initialised");
    std::thread([&] { tCoCreateInstance(none, nullptr, CLSCTX_INPROC_SERVER, none, &obj); }).join();
    EXPECT_EQ(e.seen(), 1) << "a thread that never initialised COM";
    std::thread([&] {
        if (SUCCEEDED(tCoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
            tCoCreateInstance(none, nullptr, CLSCTX_INPROC_SERVER, none, &obj);
            tCoUninitialize();
        }
    }).join();
    EXPECT_EQ(e.seen(), 1) << "an initialised one";
}

// The output buffer a security package would allocate.
SECURITY_STATUS WINAPI allocatingContext(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG, ULONG, PSecBufferDesc,
                                         ULONG, PCtxtHandle, PSecBufferDesc out, PULONG, PTimeStamp) {
    out->pBuffers[0].pvBuffer = ::HeapAlloc(::GetProcessHeap(), 0, 16);
    out->pBuffers[0].cbBuffer = 16;
    return SEC_I_CONTINUE_NEEDED;
}

TEST_F(Contract, SecurityPackageBuffersGoBackThroughFreeContextBuffer) {
    Stub i(tInitializeSecurityContextW, allocatingContext);
    Stub f(tFreeContextBuffer, [](PVOID p) -> SECURITY_STATUS {
        ::HeapFree(::GetProcessHeap(), 0, p);
        return SEC_E_OK;
    });
    Stub l(tLocalFree, [](HLOCAL) -> HLOCAL { return nullptr; });
    auto handshake = [] {
        SecBuffer b{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out{SECBUFFER_VERSION, 1, &b};
        ULONG attrs = 0;
        tInitializeSecurityContextW(nullptr, nullptr, nullptr, ISC_REQ_ALLOCATE_MEMORY, 0, 0, nullptr, 0, nullptr, &out,
                                    &attrs, nullptr);
        return b.pvBuffer;
    };
    Expect e("sspi-free");
    void* p = handshake();
    tLocalFree(p);
    EXPECT_EQ(e.seen(), 1) << "freed with LocalFree";
    tFreeContextBuffer(p);
    contract::checkBuffersFreed();
    EXPECT_EQ(e.seen(), 1) << "freed with FreeContextBuffer";
    handshake();
    contract::checkBuffersFreed();
    EXPECT_EQ(e.seen(), 2) << "never freed";
}

TEST_F(Contract, DataProtectionOutputGoesBackThroughLocalFree) {
    Stub p(tCryptProtectData,
           [](DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* out) -> BOOL {
               out->pbData = static_cast<BYTE*>(::LocalAlloc(LMEM_FIXED, 8));
               out->cbData = 8;
               return TRUE;
           });
    Stub f(tFreeContextBuffer, [](PVOID) -> SECURITY_STATUS { return SEC_E_OK; });
    Stub l(tLocalFree, [](HLOCAL m) { return ::LocalFree(m); });
    auto protect = [] {
        BYTE secret[] = {1, 2, 3};
        DATA_BLOB in{sizeof secret, secret}, out{};
        tCryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
        return out.pbData;
    };
    Expect e("dpapi-free");
    BYTE* b = protect();
    tFreeContextBuffer(b);
    EXPECT_EQ(e.seen(), 1) << "freed with FreeContextBuffer";
    tLocalFree(b);
    contract::checkBuffersFreed();
    EXPECT_EQ(e.seen(), 1) << "freed with LocalFree";
    BYTE* kept = protect();
    contract::checkBuffersFreed();
    EXPECT_EQ(e.seen(), 2) << "never freed";
    ::LocalFree(kept);
}

TEST_F(Contract, WinHttpHandlesCloseChildrenFirst) {
    Stub o(tWinHttpOpen,
           [](LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) -> HINTERNET { return reinterpret_cast<HINTERNET>(0x10); });
    Stub c(tWinHttpConnect,
           [](HINTERNET, LPCWSTR, INTERNET_PORT, DWORD) -> HINTERNET { return reinterpret_cast<HINTERNET>(0x20); });
    Stub r(tWinHttpOpenRequest, [](HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) -> HINTERNET {
        return reinterpret_cast<HINTERNET>(0x30);
    });
    Stub x(tWinHttpCloseHandle, [](HINTERNET) -> BOOL { return TRUE; });
    struct Case {
        const char* what;
        int order[3];  // which of session (0), connection (1), request (2) closes first, second, third
        int breaks;
    } cases[] = {
        {"request, connection, session", {2, 1, 0}, 0},
        {"session first", {0, 2, 1}, 1},
        {"connection before request", {1, 2, 0}, 1},
    };
    for (const Case& cs : cases) {
        Expect e("winhttp-order");
        HINTERNET h[3];
        h[0] = tWinHttpOpen(L"vrel", 0, nullptr, nullptr, 0);
        h[1] = tWinHttpConnect(h[0], L"localhost", 443, 0);
        h[2] = tWinHttpOpenRequest(h[1], L"POST", L"/api/pair", nullptr, nullptr, nullptr, 0);
        for (int i : cs.order) tWinHttpCloseHandle(h[i]);
        EXPECT_EQ(e.seen(), cs.breaks) << cs.what;
    }
}

// A suspend-resume registration by window handle names a window, and each registration is let go
// of once.
TEST_F(Contract, SuspendResumeRegistrationNamesAWindowAndIsCancelledOnce) {
    const HPOWERNOTIFY made = reinterpret_cast<HPOWERNOTIFY>(0x50);
    Stub r(tRegisterSuspendResumeNotification, [](HANDLE, DWORD) { return reinterpret_cast<HPOWERNOTIFY>(0x50); });
    Stub u(tUnregisterSuspendResumeNotification, [](HPOWERNOTIFY) -> BOOL { return TRUE; });
    const HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(window);
    {
        Expect e("power-recipient");
        tRegisterSuspendResumeNotification(window, DEVICE_NOTIFY_WINDOW_HANDLE);
        EXPECT_EQ(e.seen(), 0) << "a window";
        tRegisterSuspendResumeNotification(reinterpret_cast<HANDLE>(0x1), DEVICE_NOTIFY_WINDOW_HANDLE);
        EXPECT_EQ(e.seen(), 1) << "not a window";
    }
    {
        Expect e("power-registration");
        tUnregisterSuspendResumeNotification(made);
        EXPECT_EQ(e.seen(), 0) << "the registration made";
        tUnregisterSuspendResumeNotification(made);
        EXPECT_EQ(e.seen(), 1) << "let go of twice";
        tUnregisterSuspendResumeNotification(reinterpret_cast<HPOWERNOTIFY>(0x60));
        EXPECT_EQ(e.seen(), 2) << "never made";
    }
    ::DestroyWindow(window);
}

}  // namespace
}  // namespace vrel::win
