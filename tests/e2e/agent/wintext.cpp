// Lists the visible top-level windows of the Wine desktop and the texts of their controls, one per
// line, so the journeys can read a message box or the pairing window's prompt as a person would.
//   <title>\t<class>
//   \t<control class>\t<control text>
// Line feeds in texts are written as "\n".
// With --input, where typed keys would go instead: the foreground window, the window with the
// keyboard focus in its thread, and each visible top-level window whose thread has stopped taking
// its messages (a window can answer WM_GETTEXT, which is sent, while its typed keys wait unread).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// WM_GETTEXT is marshalled across processes; a window that hangs is skipped after a second.
std::string textOf(HWND h) {
    wchar_t buf[1024] = {};
    DWORD_PTR got = 0;
    if (!::SendMessageTimeoutW(h, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 1000, &got)) {
        return {};
    }
    return escaped(utf8(std::wstring(buf, got)));
}

std::string classOf(HWND h) {
    wchar_t buf[256] = {};
    int n = ::GetClassNameW(h, buf, 256);
    return utf8(std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

BOOL CALLBACK child(HWND h, LPARAM) {
    std::printf("\t%s\t%s\n", classOf(h).c_str(), textOf(h).c_str());
    return TRUE;
}

BOOL CALLBACK top(HWND h, LPARAM) {
    if (!::IsWindowVisible(h)) return TRUE;
    std::printf("%s\t%s\n", textOf(h).c_str(), classOf(h).c_str());
    ::EnumChildWindows(h, child, 0);
    return TRUE;
}

std::string named(HWND h) {
    if (!h) return "none";
    return "'" + textOf(h) + "' (" + classOf(h) + ")";
}

BOOL CALLBACK hung(HWND h, LPARAM) {
    if (::IsWindowVisible(h) && ::IsHungAppWindow(h)) std::printf("not responding\t%s\n", named(h).c_str());
    return TRUE;
}

void input() {
    HWND fg = ::GetForegroundWindow();
    std::printf("foreground\t%s\n", named(fg).c_str());
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (fg && ::GetGUIThreadInfo(::GetWindowThreadProcessId(fg, nullptr), &gui)) {
        std::printf("active\t%s\n", named(gui.hwndActive).c_str());
        std::printf("focus\t%s\n", named(gui.hwndFocus).c_str());
    }
    ::EnumWindows(hung, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--input") {
        input();
    } else {
        ::EnumWindows(top, 0);
    }
    std::fflush(stdout);
    return 0;
}
