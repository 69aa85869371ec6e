// One cycle of the sun-position task: the sun position and the target step of the build.
#include <benchmark/benchmark.h>

#include "AstronomicalAlgorithms.h"

namespace {

void BM_SunPositionCycle(benchmark::State& state) {
    SunClock clock{2024, 6, 21, 6, 0, 0};
    const SunSite site{121.47264f, 31.231707f, 8.0f};
    float el = 0, az = 0;
    for (auto _ : state) {
        const SunPosition p = CalcSunPosition(clock, site);
        BiaxVerticalTargets(p.ElevationAngle, p.AzimuthAngle, &el, &az);
        benchmark::DoNotOptimize(el);
        benchmark::DoNotOptimize(az);
        clock.Second = static_cast<uint8_t>((clock.Second + 1) % 60);  // vary the input
    }
}
BENCHMARK(BM_SunPositionCycle);

}  // namespace

BENCHMARK_MAIN();
