// Shows the overlay as a child would see it. Without arguments it runs a short timer from the small
// card through a minute pulse and the last ten seconds to the "VREL!" banner, skipping the dull
// stretches by moving its clock forward; with `hold small|big|banner` it shows that one phase on a
// stopped clock. Either way it ends with status 0 once "Got it" is clicked, 1 after two minutes.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>

#include "win/overlay_win.h"
#include "win/win32.h"

using namespace std::chrono_literals;

namespace {

std::atomic<std::int64_t> offsetNs{0};
std::atomic<bool> frozen{false};
std::atomic<std::int64_t> frozenNs{0};

vrel::TimePoint demoNow() {
    if (frozen) return vrel::TimePoint(vrel::Duration(frozenNs.load()));
    return vrel::systemNow() + vrel::Duration(offsetNs.load());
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

}  // namespace

int main(int argc, char** argv) {
    vrel::win::call(vrel::win::pSetProcessDpiAwarenessContext, reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4));
    const std::string mode = argc > 2 && std::strcmp(argv[1], "hold") == 0 ? argv[2] : "";
    const char* text = argc > 3 ? argv[3] : "Homework time, then piano & bed";
    // A stopped clock on an even 400 ms slot: the big card shows its accent colour.
    frozenNs = 1'700'000'000'000'000'000;
    frozen = !mode.empty();

    vrel::Overlay& ov = vrel::win::startOverlay(demoNow);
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
