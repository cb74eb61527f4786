// Time to build the chime's WAV image and a tray icon, the two images the agent makes at start-up.
#include <benchmark/benchmark.h>

#include "core/chime.h"
#include "core/icon.h"

namespace {

void synthChimeBench(benchmark::State& state) {
    for (auto _ : state) {
        auto wav = vrel::synthChime();
        benchmark::DoNotOptimize(wav.data());
    }
    state.SetBytesProcessed(state.iterations() * 110292);
}
BENCHMARK(synthChimeBench)->Name("synthChime")->Unit(benchmark::kMicrosecond);

void trayIconBench(benchmark::State& state) {
    for (auto _ : state) {
        auto ico = vrel::trayIcon(vrel::iconOnColour);
        benchmark::DoNotOptimize(ico.data());
    }
}
BENCHMARK(trayIconBench)->Name("trayIcon")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
