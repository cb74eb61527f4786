// Attribution probe: the floor program plus chosen pieces of what the agent does, so that the
// benchmark can tell which piece costs the memory and the time it measures on the agent.
//   probe.exe STEPS [OUTFILE]
// STEPS is a comma-separated list of:
//   threads   seven more threads, blocked (eight in all, as many as the agent once ran)
//   smallthreads  the same seven threads with 64 KB stacks reserved instead of the default
//   crypt     crypt32 loaded and CryptUnprotectData called on bytes it refuses (the token file)
//   winsock   ws2_32 started and a loopback socket made
//   random    BCryptGenRandom (WebSocket keys and masks)
//   chime     winmm's PlaySoundW on a 110 KB in-memory WAV, asynchronously
//   tray      shell32's Shell_NotifyIconW adding an icon
//   timer     a 250 ms window timer, as the overlay window keeps
//   timing    times the overlay's per-message Win32 calls on a layered topmost popup, and the
//             hand-over of a reply from the overlay thread to the writer through the agent's own
//             queue and wake-up (p50 and p99), and writes one "name microseconds" line each to
//             OUTFILE
//   overlay   writes where the agent's overlay window is ("left top right bottom visible") to
//             OUTFILE and ends at once
// Then it idles in a message loop like the floor, until it is killed.
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.h"

namespace {

LRESULT CALLBACK probeProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(w, msg, wp, lp);
}

template <class F>
F bind(const wchar_t* dll, const char* name) {
    HMODULE m = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

bool has(const std::wstring& steps, const wchar_t* step) {
    return (L"," + steps + L",").find(L"," + std::wstring(step) + L",") != std::wstring::npos;
}

DWORD WINAPI blocked(void* ev) {
    ::WaitForSingleObject(static_cast<HANDLE>(ev), INFINITE);
    return 0;
}

// A 16-bit mono PCM WAV of the chime's length (1.25 s at 44.1 kHz) holding a quiet square wave.
std::vector<std::uint8_t> wav() {
    const std::uint32_t samples = 55125, rate = 44100, data = samples * 2;
    std::vector<std::uint8_t> w(44 + data);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) w[at + i] = std::uint8_t(v >> (8 * i));
    };
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        w[at] = std::uint8_t(v);
        w[at + 1] = std::uint8_t(v >> 8);
    };
    std::copy_n("RIFF", 4, w.begin());
    put32(4, 36 + data);
    std::copy_n("WAVEfmt ", 8, w.begin() + 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, rate);
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    std::copy_n("data", 4, w.begin() + 36);
    put32(40, data);
    for (std::uint32_t i = 0; i < samples; ++i) put16(44 + 2 * i, (i / 50) % 2 ? 0x0400 : 0xFC00);
    return w;
}

double microsPer(LARGE_INTEGER a, LARGE_INTEGER b, int n) {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return double(b.QuadPart - a.QuadPart) * 1e6 / double(f.QuadPart) / n;
}

template <class F>
double timeIt(int n, F f) {
    LARGE_INTEGER a, b;
    ::QueryPerformanceCounter(&a);
    for (int i = 0; i < n; ++i) f(i);
    ::QueryPerformanceCounter(&b);
    return microsPer(a, b, n);
}

void pump() {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
}

// The moment a reply goes on `out`, against the moment the writer has taken it and is about to
// write: the agent's BoundedQueue and Wakeup between two threads, as its overlay thread and writer
// use them. Microseconds at the 50th and 99th percentile of `n` hand-overs, one at a time.
std::pair<double, double> handover(int n) {
    vrel::BoundedQueue<std::string> out(16);
    vrel::Wakeup wake;
    auto sub = out.subscribe(wake);
    std::stop_source stop;
    std::atomic<long long> takenAt{0};
    std::thread writer([&] {
        for (;;) {
            const auto seen = wake.generation();
            if (out.tryTake()) {
                LARGE_INTEGER t;
                ::QueryPerformanceCounter(&t);
                takenAt.store(t.QuadPart);
                continue;
            }
            if (!wake.waitChange(seen, stop.get_token())) return;
        }
    });
    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        takenAt.store(0);
        LARGE_INTEGER t0;
        ::QueryPerformanceCounter(&t0);
        out.tryPut("{\"type\":\"ack\",\"timerId\":\"t\"}");
        while (takenAt.load() == 0) ::Sleep(0);
        us.push_back(double(takenAt.load() - t0.QuadPart) * 1e6 / double(freq.QuadPart));
        ::Sleep(2);  // the writer back in its wait, as between two timers
    }
    stop.request_stop();
    writer.join();
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void timing(HINSTANCE inst, const std::vector<std::uint8_t>& sound, const wchar_t* outPath) {
    HWND w = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_LAYERED | WS_EX_NOACTIVATE,
                               L"vrelBenchProbe", L"probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, inst, nullptr);
    ::SetLayeredWindowAttributes(w, 0, 235, LWA_ALPHA);
    ::SetWindowPos(w, HWND_TOPMOST, 1604, 16, 300, 96, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    pump();
    std::string out;
    auto line = [&](const char* name, double us) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s %.1f\n", name, us);
        out += buf;
    };
    const int n = 300;
    line("postmessage_and_get", timeIt(n, [&](int) {
             MSG m;
             ::PostMessageW(w, WM_APP, 0, 0);
             ::PeekMessageW(&m, w, WM_APP, WM_APP, PM_REMOVE);
         }));
    line("window_above", timeIt(n, [&](int) { ::GetWindow(w, GW_HWNDPREV); }));
    line("raise_topmost",
         timeIt(n, [&](int) { ::SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE); }));
    line("invalidate_and_paint", timeIt(n, [&](int) {
             ::InvalidateRect(w, nullptr, FALSE);
             ::UpdateWindow(w);
         }));
    line("relayout", timeIt(n, [&](int i) {
             const int big = i % 2, cw = big ? 480 : 300, ch = big ? 170 : 96;
             LONG_PTR ex = ::GetWindowLongPtrW(w, GWL_EXSTYLE) | WS_EX_TRANSPARENT;
             ::SetWindowLongPtrW(w, GWL_EXSTYLE, ex);
             ::SetWindowPos(w, HWND_TOPMOST, 1920 - cw - 16, 16, cw, ch, SWP_NOACTIVATE | SWP_SHOWWINDOW);
             ::SetWindowRgn(w, ::CreateRoundRectRgn(0, 0, cw + 1, ch + 1, 24, 24), TRUE);
         }));
    const auto [p50, p99] = handover(300);
    line("ack_handover_p50", p50);
    line("ack_handover_p99", p99);
    using PlaySoundFn = BOOL(WINAPI*)(LPCWSTR, HMODULE, DWORD);
    if (auto play = bind<PlaySoundFn>(L"winmm.dll", "PlaySoundW")) {
        line("playsound_async",
             timeIt(50, [&](int) { play(reinterpret_cast<LPCWSTR>(sound.data()), nullptr, SND_MEMORY | SND_ASYNC); }));
    }
    HANDLE f = ::CreateFileW(outPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(f, out.data(), DWORD(out.size()), &written, nullptr);
        ::CloseHandle(f);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR cmd, int) {
    std::wstring args(cmd ? cmd : L"");
    const std::size_t space = args.find(L' ');
    const std::wstring steps = args.substr(0, space);
    const std::wstring outPath = space == std::wstring::npos ? L"probe.txt" : args.substr(space + 1);

    if (has(steps, L"overlay")) {
        RECT r{};
        HWND ov = ::FindWindowW(L"vrelOverlay", nullptr);
        if (ov) ::GetWindowRect(ov, &r);
        if (FILE* f = ::_wfopen(outPath.c_str(), L"w")) {
            std::fprintf(f, "%ld %ld %ld %ld %d\n", r.left, r.top, r.right, r.bottom,
                         ov && ::IsWindowVisible(ov) ? 1 : 0);
            std::fclose(f);
        }
        return ov ? 0 : 1;
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = probeProc;
    wc.hInstance = inst;
    wc.lpszClassName = L"vrelBenchProbe";
    if (!::RegisterClassExW(&wc)) return 1;
    HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"probe", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                               nullptr);
    if (!w) return 1;

    static const std::vector<std::uint8_t> sound = wav();
    HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (has(steps, L"threads")) {
        for (int i = 0; i < 7; ++i) ::CloseHandle(::CreateThread(nullptr, 0, blocked, never, 0, nullptr));
    }
    if (has(steps, L"smallthreads")) {
        for (int i = 0; i < 7; ++i)
            ::CloseHandle(
                ::CreateThread(nullptr, 64 * 1024, blocked, never, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    }
    if (has(steps, L"crypt")) {
        using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, void*, DWORD, DATA_BLOB*);
        if (auto unprotect = bind<UnprotectFn>(L"crypt32.dll", "CryptUnprotectData")) {
            char plain[] = "bench-token";
            DATA_BLOB in{DWORD(sizeof plain - 1), reinterpret_cast<BYTE*>(plain)}, out{};
            if (unprotect(&in, nullptr, nullptr, nullptr, nullptr, 1 /*UI forbidden*/, &out)) ::LocalFree(out.pbData);
        }
    }
    if (has(steps, L"winsock")) {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        (void)s;  // kept open, as the agent's connection is
    }
    if (has(steps, L"random")) {
        using GenRandomFn = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
        if (auto gen = bind<GenRandomFn>(L"bcrypt.dll", "BCryptGenRandom")) {
            UCHAR key[16];
            gen(nullptr, key, sizeof key, 2 /*BCRYPT_USE_SYSTEM_PREFERRED_RNG*/);
        }
    }
    if (has(steps, L"chime")) {
        using PlaySoundFn = BOOL(WINAPI*)(LPCWSTR, HMODULE, DWORD);
        if (auto play = bind<PlaySoundFn>(L"winmm.dll", "PlaySoundW"))
            play(reinterpret_cast<LPCWSTR>(sound.data()), nullptr, SND_MEMORY | SND_ASYNC);
    }
    if (has(steps, L"tray")) {
        using NotifyFn = BOOL(WINAPI*)(DWORD, NOTIFYICONDATAW*);
        if (auto notify = bind<NotifyFn>(L"shell32.dll", "Shell_NotifyIconW")) {
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = w;
            nid.uID = 1;
            nid.uFlags = NIF_ICON | NIF_TIP;
            nid.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
            lstrcpyW(nid.szTip, L"probe");
            notify(NIM_ADD, &nid);
        }
    }
    if (has(steps, L"timer")) ::SetTimer(w, 1, 250, nullptr);
    if (has(steps, L"timing")) timing(inst, sound, outPath.c_str());

    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
    return 0;
}
