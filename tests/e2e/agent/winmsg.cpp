// Sends the agent's windows what Windows itself would send them, for the journeys:
//   winmsg endsession CLASS   asks the window of CLASS whether the session may end, then ends it;
//                             exit 0 when the answer was yes
//   winmsg press TITLE BUTTON presses BUTTON ("Yes", "No", "OK") in the message box titled TITLE;
//                             exit 0 when the box and the button were found
//   winmsg post CLASS MSG WPARAM LPARAM [COUNT [INTERVAL_MS]]
//                             posts MSG to the window of CLASS, COUNT times INTERVAL_MS apart, as a
//                             power event or an address-change notification would arrive (numbers
//                             decimal or 0x-prefixed); writes "first post at <Unix seconds>" so the
//                             driver can time what follows; exit 0 when every post went out
// Exit 2: no such window.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    DWORD_PTR r = 0;
    if (!::SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_ABORTIFHUNG, 5000, &r)) return -1;
    return static_cast<LRESULT>(r);
}

// A button's text without its mnemonic marker: "&Yes" is "Yes".
std::wstring plainText(HWND h) {
    wchar_t buf[128] = {};
    ::GetWindowTextW(h, buf, 128);
    std::wstring out;
    for (const wchar_t* p = buf; *p; ++p) {
        if (*p != L'&') out += *p;
    }
    return out;
}

struct Press {
    const wchar_t* button;
    HWND found = nullptr;
};

BOOL CALLBACK findButton(HWND h, LPARAM lp) {
    auto* press = reinterpret_cast<Press*>(lp);
    if (plainText(h) == press->button) {
        press->found = h;
        return FALSE;
    }
    return TRUE;
}

// Posts as the system would, and says when the first post went out.
int post(int argc, wchar_t** argv) {
    auto number = [](const wchar_t* s) { return std::wcstoull(s, nullptr, 0); };
    HWND target = ::FindWindowW(argv[2], nullptr);
    if (!target) return 2;
    const UINT msg = static_cast<UINT>(number(argv[3]));
    const WPARAM wp = static_cast<WPARAM>(number(argv[4]));
    const LPARAM lp = static_cast<LPARAM>(number(argv[5]));
    const unsigned long long count = argc > 6 ? number(argv[6]) : 1;
    const DWORD interval = argc > 7 ? static_cast<DWORD>(number(argv[7])) : 0;
    for (unsigned long long i = 0; i < count; ++i) {
        if (i > 0 && interval > 0) ::Sleep(interval);
        if (!::PostMessageW(target, msg, wp, lp)) {
            std::fprintf(stderr, "post failed: error %lu\n", ::GetLastError());
            return 1;
        }
        if (i == 0) {
            FILETIME ft{};
            ::GetSystemTimePreciseAsFileTime(&ft);
            const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                             ft.dwLowDateTime;
            // 100 ns ticks since 1601, as seconds since 1970.
            std::printf("first post at %.3f\n", static_cast<double>(ticks - 116444736000000000ULL) / 1e7);
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"endsession") == 0) {
        HWND hwnd = ::FindWindowW(argv[2], nullptr);
        if (!hwnd) return 2;
        const LRESULT mayEnd = send(hwnd, WM_QUERYENDSESSION, 0, 0);
        std::printf("WM_QUERYENDSESSION answered %lld\n", static_cast<long long>(mayEnd));
        if (mayEnd != TRUE) return 1;
        send(hwnd, WM_ENDSESSION, TRUE, 0);
        return 0;
    }
    if (argc == 4 && std::wcscmp(argv[1], L"press") == 0) {
        HWND box = ::FindWindowW(L"#32770", argv[2]);
        if (!box) return 2;
        Press press{argv[3]};
        ::EnumChildWindows(box, findButton, reinterpret_cast<LPARAM>(&press));
        if (!press.found) return 2;
        // What the button sends its dialog when clicked; BM_CLICK may fail while the box is not the
        // active window, which it need not be on a desktop without a window manager.
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(press.found), BN_CLICKED),
                       reinterpret_cast<LPARAM>(press.found));
        return 0;
    }
    if (argc >= 6 && argc <= 8 && std::wcscmp(argv[1], L"post") == 0) return post(argc, argv);
    std::fprintf(stderr,
                 "usage: winmsg endsession CLASS | winmsg press TITLE BUTTON |"
                 " winmsg post CLASS MSG WPARAM LPARAM [COUNT [INTERVAL_MS]]\n");
    return 64;
}
