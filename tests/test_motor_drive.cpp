// The commutation driver against the brushless motor model, and against comparators that never
// change or that chatter while the rotor stands still; its current average across the flash
// work that holds the drive tick still.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ADCSensor.h"
#include "FirmwareUpdate.h"
#include "FlashStorageHAL.h"
#include "GlobalDefine.h"
#include "MotDriver.h"
#include "MotorControl.h"
#include "W25QXX.h"
#include "app_tasks.h"
#include "delay.h"
#include "platform/host/board.h"
#include "platform/host/drive.h"
#include "platform/host/machine.h"
#include "sim/solvane_board.h"
#include "timer.h"

namespace {

// What motor 0's driver did: every change of state, with the bridge as it then stood.
struct Change {
    uint64_t us;
    uint16_t state, run_state, pulse, pulse_end;
    int high, low;  // phase with PWM, phase with its low side on (-1: none)
};
std::vector<Change> g_changes;
uint16_t g_min_gap;
bool g_ever_running;
int g_energised_while_stopped;  // ticks after a stop's first with a switch still on
struct AtSpeed {
    double rpm, phase_current;
    uint16_t pulse, current;
} g_at_speed;
enum class Comparators { kModel, kSilent, kChatter } g_comparators;
void (*g_script)();
sim::SolvaneFit g_fit;

constexpr std::pair<GpioPort, uint8_t> kLow[3] = {{GPIO_E, 8}, {GPIO_E, 10}, {GPIO_E, 12}};
constexpr std::pair<GpioPort, uint8_t> kCmp[3] = {{GPIO_F, 13}, {GPIO_F, 14}, {GPIO_F, 15}};

void record(void*) {
    const MOTORDEF& m = mci[0];
    if (m.threadState == RUN && m.gap < g_min_gap) g_min_gap = m.gap;
    g_ever_running = g_ever_running || GetMotorRunningState(0);
    bool energised = false;
    for (int p = 0; p < 3; ++p)
        energised = energised || platform_pwm_get_compare(TIMER_1, static_cast<uint8_t>(p + 1)) ||
                    platform_gpio_read(kLow[p].first, kLow[p].second);
    if (m.threadState == STOP && !g_changes.empty() && g_changes.back().state == STOP && energised)
        ++g_energised_while_stopped;
    if (host::now_us() / 1000 == 5900 && g_fit.motors) {
        sim::BldcMotor& motor = sim::solvane_world().elevation;
        double i = 0;
        for (int p = 0; p < 3; ++p) i = std::max(i, std::fabs(motor.phase_current(p)));
        g_at_speed = {motor.speed_rpm(), i, m.pulse, m.current};
    }
    if (g_changes.empty() || g_changes.back().state != m.threadState ||
        g_changes.back().run_state != m.runState) {
        Change c{host::now_us(), m.threadState, m.runState, m.pulse, Mcp[0].pulseEnd, -1, -1};
        for (int p = 0; p < 3; ++p) {
            if (platform_pwm_get_compare(TIMER_1, static_cast<uint8_t>(p + 1))) c.high = p;
            if (platform_gpio_read(kLow[p].first, kLow[p].second)) c.low = p;
        }
        g_changes.push_back(c);
    }
    if (g_comparators == Comparators::kChatter) {
        // Each comparator flips at its own pace; the rotor does not move.
        const uint64_t tick = host::now_us() / 100;
        for (int p = 0; p < 3; ++p)
            host::drive_input(kCmp[p].first, kCmp[p].second, (tick / (p + 1)) % 2);
    }
}

// A further per-tick observer of a test's own, or none.
void (*g_watch)(void*);

void world(void*) {
    sim::attach_solvane(&g_fit);
    const int hook = host::add_tim2_hook(record, nullptr);
    host::set_tim2_hook_active(hook, true);
    if (g_watch) host::set_tim2_hook_active(host::add_tim2_hook(g_watch, nullptr), true);
}

OS_STK g_stk[512], g_sampling_stk[512];
// As the sampling task does: the scan started, the averages refreshed every 50 ms.
void sampling_task(void*) {
    Adc2_Init();
    for (;;) {
        Get_ADC2_Value();
        OSTimeDly(50);
    }
}
void script_task(void*) {
    BEMF_Pin_Config();
    g_script();
    for (;;) OSTimeDly(1000);
}

int drive_main() {
    delay_init(168);
    TIM2_Init();
    OSInit();
    OSTaskCreate(sampling_task, nullptr, &g_sampling_stk[511], 29);
    OSTaskCreate(script_task, nullptr, &g_stk[511], 30);
    OSStart();
}

class Drive : public ::testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
        std::memset(_motor_list, 0, sizeof _motor_list);
        BEMF_Reset();
        g_changes.clear();
        g_min_gap = 0xFFFF;
        g_ever_running = false;
        g_energised_while_stopped = 0;
        g_at_speed = {};
        g_watch = nullptr;
        motor().params() = sim::BldcParams{};
        for (auto [port, pin] : kCmp) host::drive_input(port, pin, false);
    }
    static sim::BldcMotor& motor() { return sim::solvane_world().elevation; }
    void run(Comparators comparators, double seconds, void (*script)()) {
        g_comparators = comparators;
        g_fit = {sim::FieldLink::kNone, false, false, false, comparators == Comparators::kModel};
        g_script = script;
        host::MachineOptions o;
        o.world = world;
        o.until_us = static_cast<uint64_t>(seconds * 1e6);
        host::run_board_in_process(drive_main, o);
    }
    static std::vector<Change> entries(uint16_t state) {
        std::vector<Change> out;
        for (const Change& c : g_changes)
            if (c.state == state) out.push_back(c);
        return out;
    }
};

TEST_F(Drive, AlignsForcesSixStepsLocksAndReachesTheRunInterval) {
    run(Comparators::kModel, 7.5, [] {
        MotorTurnEast(0);
        OSTimeDly(6000);
        MotorStop(0);
    });
    // The first attempt: duty 1 to 4 while aligning, then six forced steps at 5 to 10 %.
    ASSERT_GE(g_changes.size(), 3u);
    const std::vector<Change> attempts = entries(POSITION);
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.front().pulse, 1);
    const std::vector<Change> forced = entries(SWITCH);
    ASSERT_GE(forced.size(), 6u);
    const int kHigh[6] = {0, 2, 2, 1, 1, 0},
              kLowPhase[6] = {1, 1, 0, 0, 2, 2};  // UV WV WU VU VW UW
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(forced[s].pulse, 5 + s) << s;
        EXPECT_EQ(forced[s].high, kHigh[s]) << s;
        EXPECT_EQ(forced[s].low, kLowPhase[s]) << s;
    }
    const uint64_t align_end = entries(OPENLOOP).front().us;
    EXPECT_NEAR(double(align_end), 550000.0, 1000.0);

    // Locked in one or two attempts, then up to the run interval.
    const std::vector<Change> runs = entries(RUN);
    ASSERT_FALSE(runs.empty());
    EXPECT_LE(attempts.size(), 2u);
    const double lock_s = runs.front().us / 1e6;
    EXPECT_GT(lock_s, 0.68);  // 550 ms aligning and 134 ms of forced steps at the least
    EXPECT_LT(lock_s, 1.5);
    uint64_t hold_us = 0;
    for (const Change& c : g_changes)
        if (c.state == RUN && c.run_state == SPEEDHOLD && !hold_us) hold_us = c.us;
    ASSERT_NE(hold_us, 0u);
    EXPECT_LT(hold_us / 1e6, 5.0);
    EXPECT_TRUE(g_ever_running);
    EXPECT_LE(g_min_gap, HIGHSPEED);
    EXPECT_GT(g_min_gap, HIGHSPEED - 5);
    // At the run interval: 2000 rpm at the shaft; the current average is ready.
    EXPECT_NEAR(g_at_speed.rpm, -2000.0, 100.0);
    EXPECT_GT(g_at_speed.current, 200);
    EXPECT_LT(g_at_speed.current, 800);
    EXPECT_LE(g_at_speed.pulse, 80);
    EXPECT_EQ(mci[0].alarm, 0);

    // Stopped at 6 s: floated, then braked 60 ms after the last commutation; the rotor stands
    // still and the model no longer steps.
    const std::vector<Change> stops = entries(STOP);
    ASSERT_FALSE(stops.empty());
    const Change& stop = stops.back();
    EXPECT_EQ(g_energised_while_stopped, 0);
    const Change& idle = g_changes.back();
    EXPECT_EQ(idle.state, IDEL);
    EXPECT_EQ(idle.low, 2);  // all three on; the last one found
    EXPECT_GT(idle.us - stop.us, 55000u);
    EXPECT_LE(idle.us - stop.us, 60000u);
    EXPECT_EQ(motor().speed_rpm(), 0.0);
    EXPECT_FALSE(motor().stepping());
    EXPECT_LT(motor().motor_turns(), -100.0);  // east runs the shaft backwards
    std::printf(
        "lock %.3f s after %zu attempt(s), run interval reached %.3f s; at 5.9 s "
        "%.0f rpm, duty %u %%, driver current %u mA, winding %.3f A; shaft %.1f turns\n",
        lock_s, attempts.size(), hold_us / 1e6, g_at_speed.rpm, unsigned(g_at_speed.pulse),
        unsigned(g_at_speed.current), g_at_speed.phase_current, motor().motor_turns());
}

TEST_F(Drive, AStopWhileAligningAfterACompletedRunCoastsAndBrakes) {
    run(Comparators::kModel, 8.0, [] {
        MotorTurnEast(0);
        OSTimeDly(6000);
        MotorStop(0);
        OSTimeDly(1000);
        MotorTurnEast(0);
        OSTimeDly(300);  // still aligning the rotor
        MotorStop(0);
    });
    const std::vector<Change> aligning = entries(POSITION);
    ASSERT_GE(aligning.size(), 2u);
    for (const Change& c : entries(RUN)) EXPECT_LT(c.us, aligning.back().us) << "locked again";
    const Change& idle = g_changes.back();
    EXPECT_EQ(idle.state, IDEL);
    EXPECT_EQ(idle.high, -1);
    EXPECT_EQ(idle.low, 2) << "every low side on: braked, not left floating";
    EXPECT_EQ(g_energised_while_stopped, 0);
}

TEST_F(Drive, WithoutACrossingEachAttemptGetsOnePercentMoreUpTo35ThenGivesUp) {
    run(Comparators::kSilent, 60, [] { MotorTurnEast(0); });
    const std::vector<Change> attempts = entries(POSITION);
    ASSERT_EQ(attempts.size(), 32u);  // open-loop duty limit 4, 5, ... 35
    for (size_t k = 0; k < attempts.size(); ++k) EXPECT_EQ(attempts[k].pulse_end, 4 + k);
    EXPECT_EQ(mci[0].alarm, ALARM_OVEROPENLOOP);
    EXPECT_EQ(g_changes.back().state, IDEL);
    EXPECT_EQ(g_changes.back().high, -1);
    EXPECT_EQ(g_changes.back().low, -1);
    EXPECT_TRUE(entries(RUN).empty());
}

TEST_F(Drive, AChatteringComparatorNeitherRampsNorReportsRunning) {
    run(Comparators::kChatter, 5, [] { MotorTurnEast(0); });
    ASSERT_FALSE(entries(RUN).empty());  // chatter does lock the loop
    EXPECT_EQ(g_min_gap, GAPSTART);
    EXPECT_FALSE(g_ever_running);
    EXPECT_EQ(GetMotorRunningState(0), 0);
}

// The current average as the sampling task reads it, from 4 s on (the motor is at run speed
// well before): its highest value, how many times it changed, and its last value.
struct Averages {
    uint16_t highest, changes, last;
} g_averages;
uint16_t g_holds_done;

// The winding's highest current during an erase, from 5 ms into it (a switched-off winding's
// current has died away by then).
bool g_erasing;
uint64_t g_erase_from_us;
double g_erase_peak_a;

void watch_average(void*) {
    if (g_erasing && host::now_us() > g_erase_from_us + 5000) {
        const sim::BldcMotor& m = sim::solvane_world().elevation;
        for (int p = 0; p < 3; ++p)
            g_erase_peak_a = std::max(g_erase_peak_a, std::fabs(m.phase_current(p)));
    }
    if (host::now_us() < 4000000) return;
    const uint16_t now = mci[0].current;
    if (now != g_averages.last) ++g_averages.changes;
    g_averages.last = now;
    g_averages.highest = std::max(g_averages.highest, now);
}

// The flash work that holds interrupts, and with them the drive tick, off for milliseconds.
// Each returns true when it did its work.
bool save_configuration(int k) {
    uint16_t record[CONFIG_PARA_HALFWORDS];
    for (uint16_t i = 0; i < CONFIG_PARA_HALFWORDS; ++i) record[i] = static_cast<uint16_t>(k + i);
    return WriteConfigParaToFlash(record, CONFIG_PARA_HALFWORDS) == PARA_SAVE_OK;  // about 2.6 ms
}
bool stage_packet(int k) {
    // A received packet programmed into the staging flash and read back (about 2 ms; the
    // work-mode save's 0.4 ms makes no surge worth the name).
    if (k == 0) W25QXX_Init();
    IAPUpdateSysDef& iap = GlobalVariable.IAPUpdateSys;
    iap.PackNumber = static_cast<uint16_t>(k);
    std::memset(iap.UpdateBuffer, k, sizeof iap.UpdateBuffer);
    GlobalVariable.WriteFlag.UpdatePackWrite = 1;
    uint32_t status = 2;  // receiving
    SystemUpdate(&status);
    return GlobalVariable.WriteFlag.UpdatePackWrite == 0 && status == 2;
}
struct Hold {
    const char* name;
    bool (*work)(int k);
};
const Hold kHolds[] = {
    {"configuration_save", save_configuration},
    {"staged_packet", stage_packet},
};
void PrintTo(const Hold& h, std::ostream* os) {
    *os << h.name;
}
const Hold* g_hold;

// As close together as the save task does its work (300 ms apart at the least after a
// configuration save) and at uneven spacing, so that the holds fall at every point of the
// 111 ms averaging window.
void hold_burst(int holds) {
    for (int k = 0; k < holds; ++k) {
        if (g_hold->work(k)) ++g_holds_done;
        OSTimeDly(static_cast<INT32U>(300 + 17 * (k % 7)));
    }
}

// A drive run with the current average, and the winding during an erase, watched.
class WatchedDrive : public Drive {
  protected:
    void SetUp() override {
        Drive::SetUp();
        g_averages = {};
        g_holds_done = 0;
        g_erasing = false;
        g_erase_peak_a = 0;
        g_watch = watch_average;
    }
};

class DriveAcrossFlashWork : public WatchedDrive, public ::testing::WithParamInterface<Hold> {
  protected:
    void SetUp() override {
        WatchedDrive::SetUp();
        g_hold = &GetParam();
    }
};

TEST_P(DriveAcrossFlashWork, TheSurgeAfterEachHoldStaysOutOfTheAverage) {
    // Each hold freezes the commutation; the rotor slips and surges back into step. Without
    // the settling, a burst of configuration saves put 7.5-10 A averages (against about 0.5 A
    // at run speed) before the over-current check, which latched the axis.
    run(Comparators::kModel, 12, [] {
        MotorTurnEast(0);
        OSTimeDly(5000);
        hold_burst(20);
        OSTimeDly(300);
        MotorStop(0);
    });
    EXPECT_EQ(g_holds_done, 20);
    EXPECT_GT(g_averages.highest, 200);
    EXPECT_LT(g_averages.highest, 1000);
    EXPECT_GT(g_averages.changes, 40);  // it kept following the motor between the holds
    EXPECT_EQ(mci[0].alarm, 0);
}

TEST_P(DriveAcrossFlashWork, ALoadThatComesWithAHoldIsMeasuredOnceSettled) {
    run(Comparators::kModel, 8, [] {
        MotorTurnEast(0);
        OSTimeDly(5000);
        motor().params().coulomb = 0.3;  // a mirror that binds, from now on
        hold_burst(1);
        OSTimeDly(400);
    });
    EXPECT_EQ(g_holds_done, 1);
    EXPECT_GT(g_averages.last, 2500);
}

INSTANTIATE_TEST_SUITE_P(Holds, DriveAcrossFlashWork, ::testing::ValuesIn(kHolds),
                         [](const auto& info) { return std::string(info.param.name); });

// The erases that hold interrupts off for a second or more: with the motor under way, its bridge
// is switched off for the erase instead of holding one field with the rotor stalled against it.
void fill_configuration_ring() {
    for (uint32_t k = 0; k < ParaSlotCount(CONFIG_PARA_HALFWORDS); ++k) save_configuration(int(k));
}
bool save_into_full_ring() {
    return save_configuration(1000);  // erases the ring first (about a second)
}
void ready_staging_chip() {
    // The chip's whole erase takes minutes; two seconds show the same and cost less.
    sim::SpiNorTiming quick;
    quick.chip_erase_us = 2000000;
    sim::solvane_world().staging_flash.set_timing(quick);
    W25QXX_Init();
}
bool start_staging() {
    uint32_t status = 1;  // erase requested: the whole staging chip
    SystemUpdate(&status);
    return status == 2;
}
struct Erase {
    const char* name;
    void (*prepare)();
    bool (*work)();
    double run_s;
};
const Erase kErases[] = {
    {"configuration_ring_rollover", fill_configuration_ring, save_into_full_ring, 14},
    {"staging_chip_erase", ready_staging_chip, start_staging, 14},
};
void PrintTo(const Erase& e, std::ostream* os) {
    *os << e.name;
}
const Erase* g_erase;
struct AfterErase {
    bool done;
    uint64_t held_us;
    bool running;
    uint16_t rpm;
} g_after;

class DriveAcrossErase : public WatchedDrive, public ::testing::WithParamInterface<Erase> {
  protected:
    void SetUp() override {
        WatchedDrive::SetUp();
        g_erase = &GetParam();
        g_after = {};
    }
};

TEST_P(DriveAcrossErase, TheBridgeIsOffForTheEraseAndTheMotorRunsOnAfterIt) {
    run(Comparators::kModel, GetParam().run_s, [] {
        g_erase->prepare();
        MotorTurnEast(0);
        OSTimeDly(5000);
        g_erase_from_us = host::now_us();
        g_erasing = true;
        g_after.done = g_erase->work();
        g_erasing = false;
        g_after.held_us = host::now_us() - g_erase_from_us;
        OSTimeDly(5000);
        g_after.running = BEMF_IsRunning(0);
        g_after.rpm = mci[0].rpm;
        MotorStop(0);
    });
    ASSERT_TRUE(g_after.done);
    EXPECT_GT(g_after.held_us, 900000u);
    // Held, the field stalls the rotor at about 18 A for the whole erase.
    EXPECT_LT(g_erase_peak_a, 0.5);
    EXPECT_TRUE(g_after.running);
    EXPECT_GT(g_after.rpm, 1700);
    EXPECT_EQ(mci[0].alarm, 0);
    EXPECT_LT(g_averages.highest, 1000);
}

INSTANTIATE_TEST_SUITE_P(Erases, DriveAcrossErase, ::testing::ValuesIn(kErases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
