#include "contract/contract_win.h"

#include <objbase.h>
#include <shellapi.h>
#include <dpapi.h>
#define SECURITY_WIN32
#include <security.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrel::contract {

namespace {

// One documented rule: a short name for the tests, what it says, and the title of the page that
// says it. Every rule below was written from its page.
struct Rule {
    const char* id;
    const char* says;
    const char* page;
};

constexpr Rule layeredClassDC{"layered-class-dc",
                              "a window is never WS_EX_LAYERED while its class has CS_OWNDC or CS_CLASSDC",
                              "Extended Window Styles"};
constexpr Rule attributesOnLayered{"attributes-on-layered",
                                   "SetLayeredWindowAttributes is called only on a layered window (WS_EX_LAYERED)",
                                   "SetLayeredWindowAttributes function (winuser.h)"};
constexpr Rule attributesThenUpdate{
    "attributes-then-update",
    "once SetLayeredWindowAttributes was called for a window, UpdateLayeredWindow fails on it until "
    "its layering bit is cleared and set again: the two are never mixed",
    "SetLayeredWindowAttributes function (winuser.h)"};
constexpr Rule deleteSelected{"delete-selected", "DeleteObject never deletes an object that is selected into a DC",
                              "DeleteObject function (wingdi.h)"};
constexpr Rule restoreSelections{
    "restore-selections",
    "every object selected into a DC is replaced by the original one before the DC goes back "
    "(ReleaseDC, DeleteDC, EndPaint)",
    "SelectObject function (wingdi.h)"};
constexpr Rule releaseOnGetDCThread{"release-dc-thread", "ReleaseDC is called from the same thread that called GetDC",
                                    "ReleaseDC function (winuser.h)"};
constexpr Rule paintInWmPaint{"paint-in-wm-paint", "BeginPaint and EndPaint are called only in response to WM_PAINT",
                              "BeginPaint function (winuser.h)"};
constexpr Rule destroyOwnThread{"destroy-own-thread",
                                "DestroyWindow destroys only windows that the calling thread created",
                                "DestroyWindow function (winuser.h)"};
constexpr Rule timerOwnThread{"timer-own-thread", "SetTimer's window is owned by the calling thread",
                              "SetTimer function (winuser.h)"};
constexpr Rule killTimerWindow{
    "kill-timer-window",
    "KillTimer is given the window that SetTimer was given for the timer, and for a timer without a "
    "window the identifier SetTimer returned",
    "KillTimer function (winuser.h)"};
constexpr Rule focusOwnThread{
    "focus-own-thread", "SetFocus gives the focus only to a window attached to the calling thread's message queue",
    "SetFocus function (winuser.h)"};
constexpr Rule trayCbSize{"tray-cbsize", "NOTIFYICONDATAW's cbSize is the size of the structure",
                          "NOTIFYICONDATAW structure (shellapi.h)"};
constexpr Rule traySetVersion{
    "tray-setversion",
    "NIM_SETVERSION is called every time an icon is added with NIM_ADD, before anything else is "
    "done with it",
    "Shell_NotifyIconW function (shellapi.h)"};
constexpr Rule trayTextLengths{"tray-text-lengths",
                               "szTip holds at most 128 characters, szInfo 256 and szInfoTitle 64, each counting its "
                               "terminating null",
                               "NOTIFYICONDATAW structure (shellapi.h)"};
constexpr Rule menuForeground{
    "menu-foreground",
    "the window that owns a notification icon's menu is the foreground window when TrackPopupMenu "
    "is called",
    "TrackPopupMenu function (winuser.h)"};
constexpr Rule menuWmNull{"menu-wm-null",
                          "after TrackPopupMenu for a notification icon, a benign message (WM_NULL) is posted to the "
                          "owner before the thread waits for messages or shows a menu again",
                          "TrackPopupMenu function (winuser.h)"};
constexpr Rule commandLineWritable{
    "command-line-writable",
    "CreateProcessW's lpCommandLine points to writable memory, since the function may change it",
    "CreateProcessW function (processthreadsapi.h)"};
constexpr Rule suspendedResumed{
    "suspended-resumed",
    "a process created with CREATE_SUSPENDED has its primary thread resumed with ResumeThread, or "
    "is terminated, before the thread's handle is closed",
    "Process Creation Flags"};
constexpr Rule regSzSize{"reg-sz-size",
                         "RegSetValueExW's cbData for REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ includes the terminating "
                         "null character or characters",
                         "RegSetValueExW function (winreg.h)"};
constexpr Rule comInitialised{"com-initialised",
                              "CoCreateInstance is called only on a thread that initialised COM (CoInitializeEx)",
                              "CoInitializeEx function (combaseapi.h)"};
constexpr Rule sspiFree{"sspi-free",
                        "every buffer that a security package allocates (ISC_REQ_ALLOCATE_MEMORY output) is freed with "
                        "FreeContextBuffer",
                        "FreeContextBuffer function (sspi.h)"};
constexpr Rule dpapiFree{"dpapi-free",
                         "the pbData that CryptProtectData or CryptUnprotectData returns in pDataOut is freed with "
                         "LocalFree",
                         "CryptProtectData function (dpapi.h)"};
constexpr Rule powerRecipient{"power-recipient",
                              "RegisterSuspendResumeNotification with DEVICE_NOTIFY_WINDOW_HANDLE is given the window "
                              "to deliver the events to",
                              "RegisterSuspendResumeNotification function (winuser.h)"};
constexpr Rule powerRegistration{"power-registration",
                                 "UnregisterSuspendResumeNotification is given a registration that "
                                 "RegisterSuspendResumeNotification returned and that is still in place",
                                 "UnregisterSuspendResumeNotification function (winuser.h)"};
constexpr Rule winhttpOrder{
    "winhttp-order",
    "a WinHTTP handle is closed after the handles made from it: the request, then the connection, "
    "then the session",
    "HINTERNET Handles in WinHTTP"};

// ---- Reporting ----------------------------------------------------------------------------------

std::mutex expectLock;
const char* expected = nullptr;
int expectedSeen = 0;
std::string expectedLast;

std::string hex(word w) {
    char b[24];
    (void)std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(w));  // fits: 18 chars at most
    return b;
}

void broken(const Rule& r, const char* entry, const std::string& detail) {
    std::string text = std::string("contract broken: ") + r.says + "\n  page: " + r.page + "\n  call: " + entry +
                       (detail.empty() ? "" : " (" + detail + ")") + "\n";
    {
        std::lock_guard g(expectLock);
        if (expected && std::strcmp(expected, r.id) == 0) {
            ++expectedSeen;
            expectedLast = std::move(text);
            return;
        }
    }
    // The process ends next: a failed write to stderr has nowhere else to go.
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
    ::OutputDebugStringA(text.c_str());
    ::ExitProcess(violationExitCode);
}

// ---- What the rules remember --------------------------------------------------------------------

struct Selection {
    HGDIOBJ original;
    HGDIOBJ current;
};

struct State {
    std::mutex lock;
    std::set<HWND> attributesSet;                                            // SetLayeredWindowAttributes done
    std::unordered_map<HDC, DWORD> dcThread;                                 // GetDC's DCs and their thread
    std::unordered_map<HDC, std::unordered_map<DWORD, Selection>> selected;  // by object type
    std::set<std::pair<HWND, UINT>> versionDue;                              // icons added, NIM_SETVERSION not yet
    std::unordered_map<DWORD, HWND> wmNullDue;                               // thread -> menu owner
    std::unordered_map<DWORD, HWND> foregroundAsked;                         // thread -> last SetForegroundWindow
    std::unordered_map<HANDLE, HANDLE> suspended;                            // thread handle -> process handle
    std::set<void*> sspiBuffers, dpapiBuffers;
    std::unordered_map<HINTERNET, HINTERNET> internet;  // handle -> the handle it came from
    std::set<HPOWERNOTIFY> powerNotify;                 // suspend-resume registrations in place
    std::map<std::pair<HWND, UINT_PTR>, DWORD> timers;  // (window or none, id) -> the thread that set it
};

State& state() {
    static State* s = new State;  // never destroyed: calls may come during static destruction
    return *s;
}

// ---- The benchmark's tally ----------------------------------------------------------------------

std::atomic<DWORD> tallyThread{0};
std::mutex tallyLock;
std::map<std::string, Tally> tallies;
// The messages this thread is dispatching (DispatchMessageW, or IsDialogMessageW, which dispatches
// what is not a dialog key), innermost last. WM_PAINT reaches a window procedure no other way: the
// agent never calls UpdateWindow or RedrawWindow, which would send it.
struct Dispatch {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
};
thread_local std::vector<Dispatch> dispatching;

std::string messageKey(const Dispatch& m) {
    if (m.message == WM_TIMER) return "WM_TIMER " + std::to_string(m.wParam);
    if (m.message == WM_PAINT) return "WM_PAINT";
    return std::to_string(m.message);
}

bool dispatches(std::string_view entry) { return entry == "DispatchMessageW" || entry == "IsDialogMessageW"; }

bool tallying() { return tallyThread.load(std::memory_order_relaxed) == ::GetCurrentThreadId(); }

void count(const Call& c) {
    if (!tallying() || dispatching.empty()) return;
    std::lock_guard g(tallyLock);
    ++tallies[messageKey(dispatching.back())].calls[c.entry];
}

// ---- The rules, by entry point ------------------------------------------------------------------

DWORD self() { return ::GetCurrentThreadId(); }

template <class T>
T* ptr(word w) {
    return reinterpret_cast<T*>(w);
}

// The class's style, when the class can be found by its name (or atom).
std::optional<DWORD> classStyleOf(const wchar_t* name, HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (::GetClassInfoExW(instance, name, &wc) || ::GetClassInfoExW(nullptr, name, &wc)) return wc.style;
    return std::nullopt;
}

constexpr DWORD sharedDC = CS_OWNDC | CS_CLASSDC;

void ownThread(const Rule& r, const Call& c) {
    const HWND hwnd = ptr<HWND__>(c.arg(0));
    if (!hwnd) return;
    const DWORD owner = ::GetWindowThreadProcessId(hwnd, nullptr);
    if (owner != 0 && owner != self()) {
        broken(r, c.entry,
               "window " + hex(c.arg(0)) + " of thread " + std::to_string(owner) + ", called on " +
                   std::to_string(self()));
    }
}

void checkSelectionsRestored(const Call& c, HDC dc) {
    State& s = state();
    std::string left;
    {
        std::lock_guard g(s.lock);
        auto it = s.selected.find(dc);
        if (it != s.selected.end()) {
            for (const auto& [type, sel] : it->second)
                left += " type " + std::to_string(type) + " " + hex(toWord(sel.current));
        }
    }
    if (!left.empty()) broken(restoreSelections, c.entry, "DC " + hex(toWord(dc)) + " still holds" + left);
}

void forgetDC(HDC dc) {
    State& s = state();
    std::lock_guard g(s.lock);
    s.selected.erase(dc);
    s.dcThread.erase(dc);
}

void checkPaintMessage(const Call& c) {
    const HWND hwnd = ptr<HWND__>(c.arg(0));
    if (!hwnd) return;
    const auto inner = std::find_if(dispatching.rbegin(), dispatching.rend(),
                                    [hwnd](const Dispatch& d) { return d.hwnd == hwnd; });
    if (inner == dispatching.rend()) {
        broken(paintInWmPaint, c.entry, "while no WM_PAINT of the window is being dispatched");
    } else if (inner->message != WM_PAINT) {
        broken(paintInWmPaint, c.entry, "while handling message " + std::to_string(inner->message));
    }
}

void checkWmNullDone(const Call& c) {
    State& s = state();
    HWND owner = nullptr;
    {
        std::lock_guard g(s.lock);
        auto it = s.wmNullDue.find(self());
        if (it != s.wmNullDue.end()) owner = it->second;
    }
    if (owner) broken(menuWmNull, c.entry, "no WM_NULL posted to " + hex(toWord(owner)) + " since the menu");
}

void checkVersionsDone(const Call& c) {
    State& s = state();
    std::string due;
    {
        std::lock_guard g(s.lock);
        for (const auto& [hwnd, id] : s.versionDue) {
            if (::GetWindowThreadProcessId(hwnd, nullptr) == self())
                due += " " + hex(toWord(hwnd)) + "/" + std::to_string(id);
        }
    }
    if (!due.empty()) broken(traySetVersion, c.entry, "icons added without NIM_SETVERSION:" + due);
}

bool terminated(const wchar_t* s, std::size_t n) { return std::wmemchr(s, L'\0', n) != nullptr; }

using Handler = void (*)(Call&);
using AfterHandler = void (*)(const Call&, word);

const std::unordered_map<std::string_view, Handler>& beforeRules() {
    static const auto* rules = new std::unordered_map<std::string_view, Handler>{
        {"CreateWindowExW",
         [](Call& c) {
             if (!(c.arg(0) & WS_EX_LAYERED)) return;
             const auto style = classStyleOf(ptr<const wchar_t>(c.arg(1)), ptr<HINSTANCE__>(c.arg(10)));
             if (style && (*style & sharedDC)) broken(layeredClassDC, c.entry, "class style " + hex(*style));
         }},
        {"SetWindowLongPtrW",
         [](Call& c) {
             if (static_cast<int>(c.arg(1)) != GWL_EXSTYLE) return;
             const HWND hwnd = ptr<HWND__>(c.arg(0));
             if (c.arg(2) & WS_EX_LAYERED) {
                 const auto style = static_cast<DWORD>(::GetClassLongPtrW(hwnd, GCL_STYLE));
                 if (style & sharedDC) broken(layeredClassDC, c.entry, "class style " + hex(style));
             } else {
                 State& s = state();
                 std::lock_guard g(s.lock);
                 s.attributesSet.erase(hwnd);  // layering cleared: UpdateLayeredWindow may follow a new one
             }
         }},
        {"SetLayeredWindowAttributes",
         [](Call& c) {
             const HWND hwnd = ptr<HWND__>(c.arg(0));
             if (::IsWindow(hwnd) && !(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED)) {
                 broken(attributesOnLayered, c.entry, "window " + hex(c.arg(0)) + " is not layered");
             }
         }},
        {"UpdateLayeredWindow",
         [](Call& c) {
             State& s = state();
             bool set;
             {
                 std::lock_guard g(s.lock);
                 set = s.attributesSet.count(ptr<HWND__>(c.arg(0))) != 0;
             }
             if (set) broken(attributesThenUpdate, c.entry, "window " + hex(c.arg(0)));
         }},
        {"DeleteObject",
         [](Call& c) {
             const auto obj = ptr<void>(c.arg(0));
             State& s = state();
             HDC in = nullptr;
             {
                 std::lock_guard g(s.lock);
                 for (const auto& [dc, sels] : s.selected) {
                     for (const auto& [type, sel] : sels) {
                         if (sel.current == obj) in = dc;
                     }
                 }
             }
             if (in)
                 broken(deleteSelected, c.entry, "object " + hex(c.arg(0)) + " selected into DC " + hex(toWord(in)));
         }},
        {"ReleaseDC",
         [](Call& c) {
             const auto dc = ptr<HDC__>(c.arg(1));
             State& s = state();
             DWORD got = 0;
             {
                 std::lock_guard g(s.lock);
                 auto it = s.dcThread.find(dc);
                 if (it != s.dcThread.end()) got = it->second;
             }
             if (got && got != self()) {
                 broken(releaseOnGetDCThread, c.entry,
                        "DC of thread " + std::to_string(got) + ", released on " + std::to_string(self()));
             }
             checkSelectionsRestored(c, dc);
         }},
        {"DeleteDC", [](Call& c) { checkSelectionsRestored(c, ptr<HDC__>(c.arg(0))); }},
        {"BeginPaint", [](Call& c) { checkPaintMessage(c); }},
        {"EndPaint",
         [](Call& c) {
             checkPaintMessage(c);
             if (const auto* ps = ptr<const PAINTSTRUCT>(c.arg(1))) checkSelectionsRestored(c, ps->hdc);
         }},
        {"DestroyWindow", [](Call& c) { ownThread(destroyOwnThread, c); }},
        {"SetTimer", [](Call& c) { ownThread(timerOwnThread, c); }},
        {"KillTimer",
         [](Call& c) {
             const HWND hwnd = ptr<HWND__>(c.arg(0));
             const UINT_PTR id = c.arg(1);
             // Identifiers are the window's own: another window of the thread may use the same one,
             // and killing a timer that is not running only fails. What the rule sees is a timer of
             // the thread that runs under this identifier but was set on another window (or none).
             const DWORD thread = hwnd ? ::GetWindowThreadProcessId(hwnd, nullptr) : self();
             State& s = state();
             std::optional<HWND> setOn;  // the window (or none) the timer was set on instead
             {
                 std::lock_guard g(s.lock);
                 if (s.timers.count({hwnd, id})) return;
                 for (const auto& [key, owner] : s.timers) {
                     if (key.second == id && key.first != hwnd && owner == thread &&
                         (!key.first || ::IsWindow(key.first))) {
                         setOn = key.first;
                         break;
                     }
                 }
             }
             if (setOn) {
                 broken(killTimerWindow, c.entry,
                        "timer " + std::to_string(id) + " was set on " +
                            (*setOn ? "window " + hex(toWord(*setOn)) : "no window") + ", killed with " +
                            (hwnd ? "window " + hex(c.arg(0)) : "no window"));
             }
         }},
        {"SetFocus", [](Call& c) { ownThread(focusOwnThread, c); }},
        {"Shell_NotifyIconW",
         [](Call& c) {
             const auto msg = static_cast<DWORD>(c.arg(0));
             const auto* d = ptr<const NOTIFYICONDATAW>(c.arg(1));
             if (!d) return;
             if (d->cbSize != sizeof(NOTIFYICONDATAW)) {
                 broken(trayCbSize, c.entry,
                        "cbSize " + std::to_string(d->cbSize) + ", the structure has " +
                            std::to_string(sizeof(NOTIFYICONDATAW)));
             }
             if ((d->uFlags & NIF_TIP) && !terminated(d->szTip, std::size(d->szTip))) {
                 broken(trayTextLengths, c.entry, "szTip");
             }
             if ((d->uFlags & NIF_INFO) && !terminated(d->szInfo, std::size(d->szInfo))) {
                 broken(trayTextLengths, c.entry, "szInfo");
             }
             if ((d->uFlags & NIF_INFO) && !terminated(d->szInfoTitle, std::size(d->szInfoTitle))) {
                 broken(trayTextLengths, c.entry, "szInfoTitle");
             }
             if (msg == NIM_SETVERSION) return;
             State& s = state();
             bool due;
             {
                 std::lock_guard g(s.lock);
                 due = s.versionDue.count({d->hWnd, d->uID}) != 0;
             }
             if (due) broken(traySetVersion, c.entry, "message " + std::to_string(msg) + " before NIM_SETVERSION");
         }},
        {"SetForegroundWindow",
         [](Call& c) {
             State& s = state();
             std::lock_guard g(s.lock);
             s.foregroundAsked[self()] = ptr<HWND__>(c.arg(0));
         }},
        {"TrackPopupMenu",
         [](Call& c) {
             checkWmNullDone(c);
             const HWND owner = ::GetAncestor(ptr<HWND__>(c.arg(5)), GA_ROOT);
             State& s = state();
             HWND asked;
             {
                 std::lock_guard g(s.lock);
                 asked = s.foregroundAsked[self()];
             }
             // The foreground is the system's to grant; the agent's part is to have asked for it.
             if (owner && ::GetForegroundWindow() != owner && asked != owner) {
                 broken(menuForeground, c.entry, "owner " + hex(toWord(owner)) + " is not in the foreground");
             }
         }},
        {"PostMessageW",
         [](Call& c) {
             if (c.arg(1) != WM_NULL) return;
             State& s = state();
             std::lock_guard g(s.lock);
             auto it = s.wmNullDue.find(self());
             if (it != s.wmNullDue.end() && (c.arg(0) == 0 || ptr<HWND__>(c.arg(0)) == it->second))
                 s.wmNullDue.erase(it);
         }},
        {"GetMessageW",
         [](Call& c) {
             checkWmNullDone(c);
             checkVersionsDone(c);
         }},
        {"CreateProcessW",
         [](Call& c) {
             const word line = c.arg(1);
             if (!line) return;
             MEMORY_BASIC_INFORMATION m{};
             constexpr DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                                        PAGE_EXECUTE_WRITECOPY;
             if (!::VirtualQuery(ptr<void>(line), &m, sizeof m) || m.State != MEM_COMMIT || !(m.Protect & writable)) {
                 broken(commandLineWritable, c.entry, "protection " + hex(m.Protect));
             }
         }},
        {"CloseHandle",
         [](Call& c) {
             State& s = state();
             bool still;
             {
                 std::lock_guard g(s.lock);
                 still = s.suspended.count(ptr<void>(c.arg(0))) != 0;
             }
             if (still) broken(suspendedResumed, c.entry, "thread handle " + hex(c.arg(0)) + " of a suspended process");
         }},
        {"TerminateProcess",
         [](Call& c) {
             State& s = state();
             std::lock_guard g(s.lock);
             std::erase_if(s.suspended, [&](const auto& e) { return e.second == ptr<void>(c.arg(0)); });
         }},
        {"RegSetValueExW",
         [](Call& c) {
             const auto type = static_cast<DWORD>(c.arg(3));
             if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return;
             const auto* data = ptr<const wchar_t>(c.arg(4));
             const auto bytes = static_cast<DWORD>(c.arg(5));
             if (!data && bytes == 0) return;
             const std::size_t units = bytes / sizeof(wchar_t);
             const std::size_t nuls = type == REG_MULTI_SZ ? 2 : 1;
             bool ok = data && bytes % sizeof(wchar_t) == 0 && units >= nuls;
             for (std::size_t i = 0; ok && i < nuls; ++i) ok = data[units - 1 - i] == L'\0';
             if (!ok) broken(regSzSize, c.entry, "cbData " + std::to_string(bytes));
         }},
        {"CoCreateInstance",
         [](Call& c) {
             using GetType = HRESULT(WINAPI*)(APTTYPE*, APTTYPEQUALIFIER*);
             static const auto getType = reinterpret_cast<GetType>(reinterpret_cast<void*>(::GetProcAddress(
                 ::LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), "CoGetApartmentType")));
             if (!getType) return;
             APTTYPE type{};
             APTTYPEQUALIFIER qualifier{};
             const HRESULT hr = getType(&type, &qualifier);
             if (hr == CO_E_NOTINITIALIZED || (hr == S_OK && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA)) {
                 broken(comInitialised, c.entry, "thread " + std::to_string(self()));
             }
         }},
        {"FreeContextBuffer",
         [](Call& c) {
             State& s = state();
             bool dpapi;
             {
                 std::lock_guard g(s.lock);
                 s.sspiBuffers.erase(ptr<void>(c.arg(0)));
                 dpapi = s.dpapiBuffers.count(ptr<void>(c.arg(0))) != 0;
             }
             if (dpapi) broken(dpapiFree, c.entry, "buffer " + hex(c.arg(0)));
         }},
        {"LocalFree",
         [](Call& c) {
             State& s = state();
             bool sspi;
             {
                 std::lock_guard g(s.lock);
                 s.dpapiBuffers.erase(ptr<void>(c.arg(0)));
                 sspi = s.sspiBuffers.count(ptr<void>(c.arg(0))) != 0;
             }
             if (sspi) broken(sspiFree, c.entry, "buffer " + hex(c.arg(0)));
         }},
        {"WinHttpCloseHandle",
         [](Call& c) {
             const auto h = ptr<void>(c.arg(0));
             State& s = state();
             HINTERNET child = nullptr;
             {
                 std::lock_guard g(s.lock);
                 for (const auto& [handle, parent] : s.internet) {
                     if (parent == h) child = handle;
                 }
             }
             if (child)
                 broken(winhttpOrder, c.entry, "handle " + hex(c.arg(0)) + " still has " + hex(toWord(child)) + " open");
         }},
        {"RegisterSuspendResumeNotification",
         [](Call& c) {
             if (c.arg(1) == DEVICE_NOTIFY_WINDOW_HANDLE && !::IsWindow(ptr<HWND__>(c.arg(0)))) {
                 broken(powerRecipient, c.entry, "recipient " + hex(c.arg(0)) + " is not a window");
             }
         }},
        {"UnregisterSuspendResumeNotification",
         [](Call& c) {
             State& s = state();
             bool inPlace;
             {
                 std::lock_guard g(s.lock);
                 inPlace = s.powerNotify.erase(ptr<void>(c.arg(0))) != 0;
             }
             if (!inPlace) broken(powerRegistration, c.entry, "registration " + hex(c.arg(0)));
         }},
    };
    return *rules;
}

void recordInternet(word handle, word parent) {
    if (!handle) return;
    State& s = state();
    std::lock_guard g(s.lock);
    s.internet[ptr<void>(handle)] = ptr<void>(parent);
}

void recordDpapi(const Call& c, word ok) {
    const auto* out = ptr<const DATA_BLOB>(c.arg(6));
    if (!ok || !out || !out->pbData) return;
    State& s = state();
    std::lock_guard g(s.lock);
    s.dpapiBuffers.insert(out->pbData);
}

void recordSspi(unsigned long request, word output) {
    const auto* out = ptr<const SecBufferDesc>(output);
    if (!(request & ISC_REQ_ALLOCATE_MEMORY) || !out) return;
    State& s = state();
    std::lock_guard g(s.lock);
    for (unsigned long i = 0; i < out->cBuffers; ++i) {
        if (out->pBuffers[i].pvBuffer) s.sspiBuffers.insert(out->pBuffers[i].pvBuffer);
    }
}

const std::unordered_map<std::string_view, AfterHandler>& afterRules() {
    static const auto* rules = new std::unordered_map<std::string_view, AfterHandler>{
        {"CreateWindowExW",
         [](const Call& c, word hwnd) {
             // A class the look-up before could not find: judge the window made.
             if (!hwnd || !(c.arg(0) & WS_EX_LAYERED)) return;
             if (classStyleOf(ptr<const wchar_t>(c.arg(1)), ptr<HINSTANCE__>(c.arg(10)))) return;
             const auto style = static_cast<DWORD>(::GetClassLongPtrW(ptr<HWND__>(hwnd), GCL_STYLE));
             if (style & sharedDC) broken(layeredClassDC, c.entry, "class style " + hex(style));
         }},
        {"SetLayeredWindowAttributes",
         [](const Call& c, word ok) {
             if (!ok) return;
             State& s = state();
             std::lock_guard g(s.lock);
             s.attributesSet.insert(ptr<HWND__>(c.arg(0)));
         }},
        {"DestroyWindow",
         [](const Call& c, word) {
             State& s = state();
             std::lock_guard g(s.lock);
             s.attributesSet.erase(ptr<HWND__>(c.arg(0)));
             // A window's timers end with it.
             std::erase_if(s.timers, [&](const auto& t) { return t.first.first == ptr<HWND__>(c.arg(0)); });
         }},
        {"SetTimer",
         [](const Call& c, word made) {
             if (!made) return;
             const HWND hwnd = ptr<HWND__>(c.arg(0));
             State& s = state();
             std::lock_guard g(s.lock);
             s.timers[{hwnd, hwnd ? c.arg(1) : made}] = self();
         }},
        {"KillTimer",
         [](const Call& c, word) {
             State& s = state();
             std::lock_guard g(s.lock);
             s.timers.erase({ptr<HWND__>(c.arg(0)), c.arg(1)});
         }},
        {"GetDC",
         [](const Call&, word dc) {
             if (!dc) return;
             State& s = state();
             std::lock_guard g(s.lock);
             s.dcThread[ptr<HDC__>(dc)] = self();
         }},
        {"SelectObject",
         [](const Call& c, word old) {
             const auto dc = ptr<HDC__>(c.arg(0));
             const auto obj = ptr<void>(c.arg(1));
             const DWORD type = ::GetObjectType(obj);
             // A region is copied, not selected; a failed selection changed nothing.
             if (!type || type == OBJ_REGION || !old || old == toWord(HGDI_ERROR)) return;
             State& s = state();
             std::lock_guard g(s.lock);
             auto& sels = s.selected[dc];
             auto it = sels.find(type);
             if (it == sels.end()) {
                 sels[type] = {ptr<void>(old), obj};
             } else if (obj == it->second.original) {
                 sels.erase(it);
             } else {
                 it->second.current = obj;
             }
             if (sels.empty()) s.selected.erase(dc);
         }},
        {"ReleaseDC", [](const Call& c, word) { forgetDC(ptr<HDC__>(c.arg(1))); }},
        {"DeleteDC", [](const Call& c, word) { forgetDC(ptr<HDC__>(c.arg(0))); }},
        {"EndPaint",
         [](const Call& c, word) {
             if (const auto* ps = ptr<const PAINTSTRUCT>(c.arg(1))) forgetDC(ps->hdc);
         }},
        {"Shell_NotifyIconW",
         [](const Call& c, word ok) {
             const auto msg = static_cast<DWORD>(c.arg(0));
             const auto* d = ptr<const NOTIFYICONDATAW>(c.arg(1));
             if (!d) return;
             State& s = state();
             std::lock_guard g(s.lock);
             if (msg == NIM_ADD && ok) s.versionDue.insert({d->hWnd, d->uID});
             if (msg == NIM_SETVERSION || msg == NIM_DELETE) s.versionDue.erase({d->hWnd, d->uID});
         }},
        {"TrackPopupMenu",
         [](const Call& c, word) {
             State& s = state();
             std::lock_guard g(s.lock);
             s.wmNullDue[self()] = ptr<HWND__>(c.arg(5));
         }},
        {"CreateProcessW",
         [](const Call& c, word ok) {
             const auto* pi = ptr<const PROCESS_INFORMATION>(c.arg(9));
             if (!ok || !pi || !(c.arg(5) & CREATE_SUSPENDED)) return;
             State& s = state();
             std::lock_guard g(s.lock);
             s.suspended[pi->hThread] = pi->hProcess;
         }},
        {"ResumeThread",
         [](const Call& c, word count) {
             if (static_cast<DWORD>(count) == static_cast<DWORD>(-1)) return;
             State& s = state();
             std::lock_guard g(s.lock);
             s.suspended.erase(ptr<void>(c.arg(0)));
         }},
        {"CryptProtectData", recordDpapi},
        {"CryptUnprotectData", recordDpapi},
        {"InitializeSecurityContextW",
         [](const Call& c, word) { recordSspi(static_cast<unsigned long>(c.arg(3)), c.arg(9)); }},
        {"AcceptSecurityContext",
         [](const Call& c, word) { recordSspi(static_cast<unsigned long>(c.arg(3)), c.arg(6)); }},
        {"WinHttpOpen", [](const Call&, word h) { recordInternet(h, 0); }},
        {"WinHttpConnect", [](const Call& c, word h) { recordInternet(h, c.arg(0)); }},
        {"WinHttpOpenRequest", [](const Call& c, word h) { recordInternet(h, c.arg(0)); }},
        {"WinHttpCloseHandle",
         [](const Call& c, word) {
             State& s = state();
             std::lock_guard g(s.lock);
             s.internet.erase(ptr<void>(c.arg(0)));
         }},
        {"RegisterSuspendResumeNotification",
         [](const Call&, word h) {
             if (!h) return;
             State& s = state();
             std::lock_guard g(s.lock);
             s.powerNotify.insert(ptr<void>(h));
         }},
    };
    return *rules;
}

std::once_flag atExit;

}  // namespace

void before(Call& c) {
    // The C runtime takes at least 32 registrations; this is the program's only one.
    std::call_once(atExit, [] { (void)std::atexit(checkBuffersFreed); });
    count(c);
    if (dispatches(c.entry)) {
        const auto* m = ptr<const MSG>(c.arg(std::string_view(c.entry) == "DispatchMessageW" ? 0 : 1));
        dispatching.push_back(m ? Dispatch{m->hwnd, m->message, m->wParam} : Dispatch{});
    }
    const auto& rules = beforeRules();
    if (auto it = rules.find(c.entry); it != rules.end()) it->second(c);
}

void after(const Call& c, word result) {
    if (dispatches(c.entry) && !dispatching.empty()) {
        if (tallying() && std::string_view(c.entry) == "DispatchMessageW") {
            std::lock_guard g(tallyLock);
            ++tallies[messageKey(dispatching.back())].handled;
        }
        dispatching.pop_back();
    }
    const auto& rules = afterRules();
    if (auto it = rules.find(c.entry); it != rules.end()) it->second(c, result);
}

Expect::Expect(const char* rule) {
    std::lock_guard g(expectLock);
    expected = rule;
    expectedSeen = 0;
    expectedLast.clear();
}

Expect::~Expect() {
    std::lock_guard g(expectLock);
    expected = nullptr;
}

int Expect::seen() const {
    std::lock_guard g(expectLock);
    return expectedSeen;
}

std::string Expect::last() const {
    std::lock_guard g(expectLock);
    return expectedLast;
}

void checkBuffersFreed() {
    State& s = state();
    std::size_t sspi, dpapi, suspended;
    {
        std::lock_guard g(s.lock);
        sspi = s.sspiBuffers.size();
        dpapi = s.dpapiBuffers.size();
        suspended = s.suspended.size();
    }
    if (sspi) broken(sspiFree, "(exit)", std::to_string(sspi) + " buffers never freed");
    if (dpapi) broken(dpapiFree, "(exit)", std::to_string(dpapi) + " buffers never freed");
    if (suspended) broken(suspendedResumed, "(exit)", std::to_string(suspended) + " processes never resumed");
}

void reset() {
    State& s = state();
    std::lock_guard g(s.lock);
    s.attributesSet.clear();
    s.dcThread.clear();
    s.selected.clear();
    s.versionDue.clear();
    s.wmNullDue.clear();
    s.foregroundAsked.clear();
    s.suspended.clear();
    s.sspiBuffers.clear();
    s.dpapiBuffers.clear();
    s.internet.clear();
    s.powerNotify.clear();
    s.timers.clear();
}

void startTally(DWORD thread) {
    std::lock_guard g(tallyLock);
    tallies.clear();
    tallyThread.store(thread);
}

std::map<std::string, Tally> stopTally() {
    tallyThread.store(0);
    std::lock_guard g(tallyLock);
    return std::exchange(tallies, {});
}

}  // namespace vrel::contract
