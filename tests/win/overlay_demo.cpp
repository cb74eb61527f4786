// Shows the overlay as a child would see it. Without arguments it runs a short timer from the small
// card through a minute pulse and the last ten seconds to the "VREL!" banner, skipping the dull
// stretches by moving its clock forward; with `hold small|big|banner` it shows that one phase on a
// stopped clock. Either way it ends with status 0 once "Got it" is clicked, 1 after two minutes.
// With VREL_DEMO_CONTRAST=black it draws as under Windows' "High Contrast Black" theme, which Wine
// cannot turn on: the setting and that theme's colours are answered by stand-ins.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>

#include "win/clock_win.h"
#include "win/overlay_win.h"
#include "win/win32.h"

using namespace std::chrono_literals;

namespace {

std::atomic<std::int64_t> offsetNs{0};
std::atomic<bool> frozen{false};
std::atomic<std::int64_t> frozenNs{0};

vrel::TimePoint demoNow() {
    if (frozen) return vrel::TimePoint(vrel::Duration(frozenNs.load()));
    return vrel::win::sinceBoot() + vrel::Duration(offsetNs.load());
}

vrel::WallTime demoWall() {
    if (frozen) return vrel::WallTime(vrel::Duration(frozenNs.load()));
    return vrel::wallNow() + vrel::Duration(offsetNs.load());
}

using SpiFn = decltype(&::SystemParametersInfoW);
SpiFn realSpi = nullptr;

BOOL WINAPI contrastOn(UINT action, UINT param, PVOID data, UINT winIni) {
    if (action != SPI_GETHIGHCONTRAST) return realSpi(action, param, data, winIni);
    static_cast<HIGHCONTRASTW*>(data)->dwFlags = HCF_HIGHCONTRASTON | HCF_AVAILABLE;
    return TRUE;
}

// The colours of "High Contrast Black" as Windows 10 ships it.
DWORD WINAPI contrastBlack(int index) {
    switch (index) {
        case COLOR_WINDOW:
        case COLOR_BTNFACE:
        case COLOR_HIGHLIGHTTEXT: return RGB(0, 0, 0);
        case COLOR_HIGHLIGHT: return RGB(0x1A, 0xEB, 0xFF);
        default: return RGB(255, 255, 255);
    }
}

void skip(std::chrono::seconds d) { offsetNs += std::chrono::nanoseconds(d).count(); }

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

vrel::Msg start(const char* id, const char* text, std::int64_t secs) {
    vrel::Msg m;
    m.Type = "timer.start";
    m.TimerID = id;
    m.Message = text;
    m.RemainingS = secs;
    return m;
}

// Reports what a driving script needs to see instead of waiting a fixed time: the first paint of
// a shown phase (from then on a screenshot shows it), the banner's first paint (from then on "Got
// it" takes clicks) and each mouse release the window has handled, with the phase it left.
vrel::Overlay* shown = nullptr;
WNDPROC overlayProcBefore = nullptr;
bool bannerPainted = false;
bool painted = false;

LRESULT CALLBACK reporting(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    const LRESULT r = ::CallWindowProcW(overlayProcBefore, h, m, wp, lp);
    if (m == WM_PAINT && !painted && shown->currentPhase() != vrel::phaseHidden) {
        painted = true;
        say("painted");
    }
    if (m == WM_PAINT && !bannerPainted && shown->currentPhase() == vrel::phaseVrel) {
        bannerPainted = true;
        say("banner painted");
    } else if (m == WM_LBUTTONUP) {
        std::printf("release %d,%d phase %d\n", static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)),
                    static_cast<int>(shown->currentPhase()));
        std::fflush(stdout);
    }
    return r;
}

void report(HWND h) {
    // Read first: the overlay's thread may call the new procedure as soon as it is set.
    overlayProcBefore = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(h, GWLP_WNDPROC));
    ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&reporting));
}

}  // namespace

int main(int argc, char** argv) {
    vrel::win::call(vrel::win::pSetProcessDpiAwarenessContext, reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4));
    const std::string mode = argc > 2 && std::strcmp(argv[1], "hold") == 0 ? argv[2] : "";
    const char* text = argc > 3 ? argv[3] : "Homework time, then piano & bed";
    // A stopped clock on an even 400 ms slot: the big card shows its accent colour.
    frozenNs = 1'700'000'000'000'000'000;
    frozen = !mode.empty();
    if (const char* contrast = std::getenv("VREL_DEMO_CONTRAST"); contrast && std::strcmp(contrast, "black") == 0) {
        realSpi = vrel::win::pSystemParametersInfoW.address();
        vrel::win::pSystemParametersInfoW.replace(contrastOn);
        vrel::win::pGetSysColor.replace(contrastBlack);
    }

    vrel::Overlay& ov = vrel::win::startOverlay(demoNow, nullptr, demoWall);
    shown = &ov;
    report(vrel::win::overlayWindow());
    if (mode == "small") {
        ov.post(start("demo", text, 125));
    } else if (mode == "big") {
        ov.post(start("demo", text, 7));
    } else if (mode == "banner") {
        ov.post(start("demo", text, 0));
    } else {
        ov.post(start("demo", text, 64));
        say("small card");
        std::this_thread::sleep_for(3s);
        skip(3s);  // 61 s left becomes 58: the minute boundary passes and the card pulses
        std::this_thread::sleep_for(1s);
        say("minute pulse");
        std::this_thread::sleep_for(4s);
        skip(40s);  // 53 s left becomes 13
        std::this_thread::sleep_for(3s);
        say("last ten seconds");
        std::this_thread::sleep_for(11s);
    }
    say("shown");

    std::stop_source timeout;
    std::jthread guard([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, st, 120s, [] { return false; })) timeout.request_stop();
    });
    while (auto reply = ov.out.take(timeout.get_token())) {
        if (reply->Type == "dismiss") {
            std::printf("dismiss %s\n", reply->TimerID.c_str());
            return 0;
        }
    }
    say("no dismiss");
    return 1;
}
