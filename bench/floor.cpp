// The floor for the agent's memory and CPU figures: the least a windowed Win32 program costs under
// the same toolchain and the same runtime. One hidden top-level window, one message loop with no timer,
// nothing else: what an idle agent should cost when nothing is on screen. (`probe.exe timer` is the
// same loop with the overlay's 250 ms timer.)
#include <windows.h>

namespace {

LRESULT CALLBACK floorProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = floorProc;
    wc.hInstance = inst;
    wc.lpszClassName = L"vrelBenchFloor";
    if (!::RegisterClassExW(&wc)) return 1;
    HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"floor", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                               nullptr);
    if (!w) return 1;
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
    return 0;
}
