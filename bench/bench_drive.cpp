// One timer-2 interrupt with both axis motors running: the two motor models' step over the
// 100 us tick and the firmware's interrupt (watchdog pulse, supply sampling, speed estimate,
// commutation and current steps), in host nanoseconds. Both motors are first run up to their
// run interval on the virtual-time machine; the benchmark then repeats the tick on that state,
// which the closed loop keeps turning for ever.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ADCSensor.h"
#include "MotDriver.h"
#include "MotorControl.h"
#include "app_tasks.h"
#include "delay.h"
#include "platform/host/machine.h"
#include "sim/solvane_board.h"
#include "timer.h"

namespace {

sim::SolvaneFit g_fit;
OS_STK g_stk[512], g_sampling_stk[512];

void world(void*) {
    sim::attach_solvane(&g_fit);
}

void sampling_task(void*) {
    Adc2_Init();
    for (;;) {
        Get_ADC2_Value();
        OSTimeDly(50);
    }
}

void start_task(void*) {
    BEMF_Pin_Config();
    BEMF_Init(0, DIR0, HIGHSPEED);
    BEMF_Init(1, DIR1, HIGHSPEED);
    for (;;) OSTimeDly(1000);
}

int drive_main() {
    delay_init(168);
    TIM2_Init();
    OSInit();
    OSTaskCreate(sampling_task, nullptr, &g_sampling_stk[511], 29);
    OSTaskCreate(start_task, nullptr, &g_stk[511], 30);
    OSStart();
    return 0;
}

// Both drivers at the run interval, or false.
bool run_up() {
    host::power_off();
    BEMF_Reset();
    g_fit = sim::SolvaneFit::bare();
    g_fit.motors = true;
    g_fit.supply = true;
    host::MachineOptions o;
    o.world = world;
    o.until_us = 8'000'000;  // lock after about 1 s, the run interval after 3 to 4 s
    host::run_board_in_process(drive_main, o);
    return BEMF_IsRunning(0) && BEMF_IsRunning(1);
}

void BM_DriveTickBothMotors(benchmark::State& state) {
    if (!run_up()) {
        state.SkipWithError("the motors did not reach their run interval");
        return;
    }
    sim::SolvaneWorld& w = sim::solvane_world();
    for (auto _ : state) {
        w.elevation.drive_tick();
        w.azimuth.drive_tick();
        TIM2_IRQHandler();
    }
    if (!BEMF_IsRunning(0) || !BEMF_IsRunning(1))
        state.SkipWithError("a motor fell out of its run during the benchmark");
    state.counters["rpm0"] = w.elevation.speed_rpm();
    state.counters["rpm1"] = w.azimuth.speed_rpm();
}
BENCHMARK(BM_DriveTickBothMotors);

}  // namespace
