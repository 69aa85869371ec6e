// The field console's own costs for a field of 1,000 units (four channels of 250): a poll
// cycle's worth of answers into the store, the field's JSON the map reads every second, its
// "unchanged" answer, and one unit's page with a day of history.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "programs/console/store.h"
#include "programs/vanectl/registers.h"

namespace {

using namespace console;

constexpr int kChannels = 4, kPerChannel = 250;

std::vector<uint16_t> answer(int i, uint16_t mode) {
    std::vector<uint16_t> r(19, 0);
    r[2] = mode;
    r[4] = i % 97 == 0 ? 1 : 0;  // a fault here and there
    const float el = 30.0f + static_cast<float>(i % 60), az = 90.0f + static_cast<float>(i % 180);
    r[13] = vanectl::float_high(el);
    r[14] = vanectl::float_low(el);
    r[17] = vanectl::float_high(az);
    r[18] = vanectl::float_low(az);
    return r;
}

void fill(Store& s, double t) {
    for (int c = 0; c < kChannels; ++c) {
        for (int a = 1; a <= kPerChannel; ++a) {
            const int i = c * kPerChannel + a;
            s.record_answer({c, static_cast<uint8_t>(a)}, answer(i, i % 10 == 0 ? 0x24 : 0x20), t,
                            0);
        }
        s.cycle_done(c, 150);
    }
}

std::unique_ptr<Store> field(size_t history) {
    auto s = std::make_unique<Store>(3, 60, 1440);
    for (int c = 0; c < kChannels; ++c) s->add_channel("mbtcp:127.0.0.1:" + std::to_string(c));
    for (int c = 0; c < kChannels; ++c)
        for (int a = 1; a <= kPerChannel; ++a)
            s->add_unit({c, static_cast<uint8_t>(a)}, std::to_string(c) + "-" + std::to_string(a),
                        a * 10.0, c * 100.0, true);
    for (size_t k = 0; k < history; ++k) fill(*s, 1e9 + 60.0 * static_cast<double>(k));
    return s;
}

// One cycle of answers: what the pollers put in.
void BM_StoreCycleOf1000(benchmark::State& state) {
    auto s = field(1);
    double t = 2e9;
    for (auto _ : state) {
        fill(*s, t);
        t += 1;
    }
    state.SetItemsProcessed(state.iterations() * kChannels * kPerChannel);
}
BENCHMARK(BM_StoreCycleOf1000)->Unit(benchmark::kMillisecond);

// The map's JSON: what every open page asks for each second when something changed.
void BM_FieldJsonOf1000(benchmark::State& state) {
    auto s = field(1);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string j = s->field_json(1e9 + 10);
        bytes = j.size();
        benchmark::DoNotOptimize(j.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FieldJsonOf1000)->Unit(benchmark::kMillisecond);

// Parsing it back, as a SCADA or the page's script does.
void BM_FieldJsonParseOf1000(benchmark::State& state) {
    auto s = field(1);
    const std::string j = s->field_json(1e9 + 10);
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(j).size());
}
BENCHMARK(BM_FieldJsonParseOf1000)->Unit(benchmark::kMillisecond);

// A unit's page with a day of samples (1,440 at one a minute).
void BM_UnitJsonWithADay(benchmark::State& state) {
    auto s = field(0);
    for (int k = 0; k < 1440; ++k) s->record_answer({0, 1}, answer(k, 0x20), 1e9 + 60.0 * k, 0);
    for (auto _ : state) benchmark::DoNotOptimize(s->unit_json({0, 1}, 1e9 + 86400)->size());
}
BENCHMARK(BM_UnitJsonWithADay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
