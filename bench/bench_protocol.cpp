// The frame handler on the two requests a field master sends most: a read of the largest block
// one reply carries (127 registers from register 0, the live status and the configuration) and
// a multiple write of the site and loop parameters. The handler is called as the link task
// calls it, on a controller at its default configuration with its register tables in place;
// the set-up checks that each request is answered in full, so the figure is that of a real
// answer and not of a refusal.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GlobalDefine.h"
#include "Init.h"
#include "ProtocolAnalysis.h"
#include "app_tasks.h"
#include "platform/host/machine.h"
#include "tests/module_reset.h"
#include "tests/support.h"

namespace {

constexpr uint8_t OWN = 5;

using Bytes = std::vector<uint8_t>;
using Reply = std::array<uint8_t, PROTOCOL_BUFFER_SIZE>;

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// A controller at address OWN with its default configuration, its log's locks and its register
// tables, as the link task has it when the first frame comes in.
void controller() {
    host::power_off();
    module_reset::log();
    module_reset::relay();
    module_reset::frame_handler();
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    ConfigParaInit();
    GlobalVariable.ConfigPara.ComID = OWN;
    module_reset::fresh_log_locks();
    ProtocolInit();
}

uint16_t handle(const Bytes& frame, Reply& reply) {
    return ProtocolAnalysis(frame.data(), reply.data(), static_cast<uint16_t>(frame.size()));
}

void BM_ProtocolAnalysisRead127(benchmark::State& state) {
    controller();
    Bytes body{OWN, 0x03};
    put16(body, 0);
    put16(body, PROTOCOL_MAX_READ_REGISTERS);
    const Bytes frame = support::with_crc(body);
    Reply reply{};
    const uint16_t expected = 3 + 2 * PROTOCOL_MAX_READ_REGISTERS;  // address, code, byte count
    if (handle(frame, reply) != expected || reply[1] != 0x03 ||
        reply[2] != static_cast<uint8_t>(2 * PROTOCOL_MAX_READ_REGISTERS)) {
        state.SkipWithError("the 127-register read was not answered in full");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle(frame, reply));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * expected);
}
BENCHMARK(BM_ProtocolAnalysisRead127);

// Registers 43 to 52: over-current threshold, longitude, latitude, time zone and tracking
// accuracy, each a float as a high/low pair, as a master sends them at commissioning. After the
// first pass the values are those stored, so the loop measures the range checks and commits of
// a write the controller accepts, without a parameter record per pass (records are made on a
// change only).
void BM_ProtocolAnalysisWriteSite(benchmark::State& state) {
    controller();
    const float values[] = {10.0f, 121.47264f, 31.231707f, 8.0f, 0.2f};
    Bytes body{OWN, 0x10};
    put16(body, 43);
    put16(body, 2 * std::size(values));
    body.push_back(static_cast<uint8_t>(4 * std::size(values)));
    for (float v : values) {
        put16(body, static_cast<uint16_t>(bits(v) >> 16));
        put16(body, static_cast<uint16_t>(bits(v)));
    }
    const Bytes frame = support::with_crc(body);
    Reply reply{};
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    // The echo: address, code, start and count.
    if (handle(frame, reply) != 6 || std::memcmp(&reply[1], &frame[1], 5) != 0 ||
        c.MotorOverCurrentValue != values[0] || c.Longitude != values[1] ||
        c.Latitude != values[2] || c.TimeZone != values[3] || c.EWTracingAccuracy != values[4]) {
        state.SkipWithError("the parameter block was not accepted");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle(frame, reply));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProtocolAnalysisWriteSite);

}  // namespace
