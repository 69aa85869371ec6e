// Pace of the idle controller on the virtual-time machine at full speed: simulated seconds per
// wall-clock second. Each iteration boots a fresh board process (as the program does) and runs
// it for ten simulated minutes.
#include <benchmark/benchmark.h>

#include "platform/host/machine.h"
#include "sim/solvane_board.h"
#include "platform/platform.h"

namespace {

void BM_IdleSolvane(benchmark::State& state) {
    const uint64_t simulated_s = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        host::power_off();
        state.ResumeTiming();
        host::MachineOptions o;
        static sim::SolvaneFit fit = sim::SolvaneFit::watchdog_only();
        o.world = sim::attach_solvane;
        o.world_ctx = &fit;
        o.until_us = simulated_s * 1000000;
        int code = host::run_board(FIRMWARE_MAIN, o);
        if (code != host::BOARD_EXIT_STOP) state.SkipWithError("board did not stop cleanly");
    }
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(
        static_cast<double>(simulated_s) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_IdleSolvane)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
