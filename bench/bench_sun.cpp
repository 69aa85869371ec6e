// One sun position, exact and precise, and one cycle of the sun-position task: the sun position
// and the target step of the build.
#include <benchmark/benchmark.h>

#include "AstronomicalAlgorithms.h"
#include "GlobalDefine.h"

namespace {

// The computation alone, on plain inputs.
void BM_SunPosition(benchmark::State& state) {
    SunClock clock{2024, 6, 21, 6, 0, 0};
    const SunSite site{121.47264f, 31.231707f, 8.0f};
    for (auto _ : state) {
        const SunPosition p = CalcSunPosition(clock, site);
        benchmark::DoNotOptimize(p);
        clock.Second = static_cast<uint8_t>((clock.Second + 1) % 60);  // vary the input
    }
}
BENCHMARK(BM_SunPosition);

// The precise model (double precision, the leading orbital terms) on the same inputs.
void BM_SunPositionPrecise(benchmark::State& state) {
    SunClock clock{2024, 6, 21, 6, 0, 0};
    const SunSite site{121.47264f, 31.231707f, 8.0f};
    for (auto _ : state) {
        const SunPosition p = CalcSunPositionPrecise(clock, site);
        benchmark::DoNotOptimize(p);
        clock.Second = static_cast<uint8_t>((clock.Second + 1) % 60);
    }
}
BENCHMARK(BM_SunPositionPrecise);

// The task's pass on the shared state: sun position, target step, completion flag and the
// movement recorder (which stays quiet here: the clock does not advance).
void BM_SunPositionCycle(benchmark::State& state) {
    auto& g = GlobalVariable;
    g.ConfigPara.Longitude = 121.47264f;
    g.ConfigPara.Latitude = 31.231707f;
    g.ConfigPara.TimeZone = 8.0f;
    g.Time.Year = 2024;
    g.Time.Month = 6;
    g.Time.Day = 21;
    g.Time.Hour = 9;
    for (auto _ : state) {
        AstronomyCycle();
        benchmark::DoNotOptimize(g.AstronomyPara);
        g.Time.Second = static_cast<uint8_t>((g.Time.Second + 1) % 60);
    }
}
BENCHMARK(BM_SunPositionCycle);

}  // namespace
