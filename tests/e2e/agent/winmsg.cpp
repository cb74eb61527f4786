// Sends the agent's windows what Windows itself would send them, for the journeys:
//   winmsg endsession CLASS   asks the window of CLASS whether the session may end, then ends it;
//                             exit 0 when the answer was yes
//   winmsg press TITLE BUTTON presses BUTTON ("Yes", "No", "OK") in the message box titled TITLE;
//                             exit 0 when the box and the button were found
// Exit 2: no such window.
#include <windows.h>

#include <cstdio>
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
    std::fprintf(stderr, "usage: winmsg endsession CLASS | winmsg press TITLE BUTTON\n");
    return 64;
}
