// The Win32 calls per tick of a shown card, counted through the agent's call table (the checked
// build's hook, the one the contract layer sits on).
//   tick_calls.exe OUTFILE [SECONDS]
// It shows the small card twice: on a clock that stands still, so that no tick has anything new to
// draw, and on a clock that runs, so that one tick in four draws the next second. For each it writes
// lines "<case> ticks N" and "<case> <entry point> <calls per tick>" to OUTFILE.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "contract/contract_win.h"
#include "win/overlay_win.h"

namespace {

using namespace std::chrono_literals;
using vrel::Duration;
using vrel::Msg;
using vrel::TimePoint;

std::atomic<std::int64_t> fakeNs{1'700'000'000'000'000'000};
std::atomic<bool> clockRuns{false};
const auto started = std::chrono::steady_clock::now();

TimePoint now() {
    const std::int64_t base = fakeNs.load();
    if (!clockRuns.load()) return TimePoint(Duration(base));
    return TimePoint(Duration(base + (std::chrono::steady_clock::now() - started).count()));
}

Msg timer(const char* type, const char* id, std::int64_t secs) {
    Msg m;
    m.Type = type;
    m.TimerID = id;
    m.Message = "Homework";
    m.RemainingS = secs;
    return m;
}

bool shown(HWND h) {
    for (int i = 0; i < 500 && !::IsWindowVisible(h); ++i) std::this_thread::sleep_for(10ms);
    return ::IsWindowVisible(h);
}

void measure(vrel::Overlay& ov, const char* name, bool runs, int seconds, std::FILE* out) {
    clockRuns = runs;
    ov.post(timer("timer.start", name, 2990));  // no whole minute within the run: the small card
    const HWND h = vrel::win::overlayWindow();
    if (!shown(h)) {
        std::fprintf(out, "%s ticks 0\n", name);
        return;
    }
    std::this_thread::sleep_for(1s);  // past the first layout and paint: the steady ticks only
    vrel::contract::startTally(::GetWindowThreadProcessId(h, nullptr));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto tallies = vrel::contract::stopTally();
    ov.post(timer("timer.cancel", name, 0));
    const auto it = tallies.find("WM_TIMER " + std::to_string(vrel::win::overlayTickTimer));
    const long ticks = it == tallies.end() ? 0 : it->second.handled;
    std::fprintf(out, "%s ticks %ld\n", name, ticks);
    if (!ticks) return;
    for (const auto& [entry, calls] : it->second.calls) {
        std::fprintf(out, "%s %s %.2f\n", name, entry.c_str(), static_cast<double>(calls) / ticks);
    }
    for (int i = 0; i < 200 && ::IsWindowVisible(h); ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const int seconds = argc > 2 ? _wtoi(argv[2]) : 5;
    std::FILE* out = _wfopen(argv[1], L"w");
    if (!out) return 2;
    vrel::win::makeDpiAware();
    vrel::Overlay& ov = vrel::win::startOverlay(now, [] {});
    measure(ov, "still", false, seconds, out);
    measure(ov, "running", true, seconds, out);
    std::fclose(out);
    return 0;
}
