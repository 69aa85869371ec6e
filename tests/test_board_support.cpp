// Board services: status LED pattern, watchdog pulse, delays, real-time clock.
#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "GlobalDefine.h"
#include "RTC.h"
#include "bsp_fault.h"
#include "bsp_led.h"
#include "delay.h"
#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "tests/module_reset.h"
#include "tests/support.h"

namespace {

// Reads port G pin 6, the line these cases treat as the status LED. The level patterns below
// compare it as a bool, with true counted as lit.
bool led() {
    return platform_gpio_read(GPIO_G, 6);
}

// One status-pattern case. status goes to MCULED unchanged, calls is how many times it is called,
// and levels must hold exactly calls entries, or the vector comparison fails on length alone.
struct LedCase {
    uint32_t status;
    int calls;
    std::vector<bool> levels;  // LED after each call, starting from off
};

// Written by the sleeper task inside the emulated board run and read by the test after the run
// returns. They are file statics, so SetUp zeroes them; a run where sleeper never gets past
// delay_ms then leaves 0 and fails.
uint64_t g_woke_at = 0;
INT32U g_ticks = 0;

// The LED, the watchdog pulse, the delay factors and the fault record as a reset leaves them.
class BoardSupport : public testing::Test {
  protected:
    void SetUp() override {
        // Puts the LED, watchdog pulse, delay factors and fault record back to their reset state
        // before each case, so no case depends on the order the cases run in.
        module_reset::board_support();
        g_woke_at = 0;
        g_ticks = 0;
    }
};

// Adds parameters to the reset fixture, so each LED pattern case also starts from the reset state.
class McuLed : public BoardSupport, public testing::WithParamInterface<LedCase> {};

TEST_P(McuLed, PatternFollowsSystemStatus) {
    BspLedWatchDog_Init();
    LEDTurnOff();
    // Zeroing the pattern counter makes the first MCULED call see a count of 0. With status 0 the
    // LED then first lights on the seventh call (index 6) and goes dark again on the fourteenth
    // (index 13).
    SysLED_Timer = 0;
    const LedCase& c = GetParam();
    std::vector<bool> seen;
    for (int i = 0; i < c.calls; ++i) {
        MCULED(c.status);
        seen.push_back(led());
    }
    EXPECT_EQ(seen, c.levels);
}

INSTANTIATE_TEST_SUITE_P(Statuses, McuLed,
                         testing::Values(
                             // normal: toggles on every seventh call (350 ms at the task's 50 ms)
                             LedCase{0, 14, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0}},
                             // receiving packets: every third call
                             LedCase{2, 7, {0, 0, 1, 1, 1, 0, 0}},
                             // erase requested: steady on
                             LedCase{1, 3, {1, 1, 1}},
                             // anything else: off
                             LedCase{5, 2, {0, 0}}),
                         [](const testing::TestParamInfo<LedCase>& i) {
                             // Names come out as status0, status2, status1 and status5. Each
                             // status appears once in the table, so the names stay unique.
                             return "status" + std::to_string(i.param.status);
                         });

TEST_F(BoardSupport, LedOffForUnknownStatusEvenWhenOn) {
    BspLedWatchDog_Init();
    // Starting with the LED lit shows that MCULED drives it low for an unknown status, rather than
    // leaving it at the off level a reset gives.
    LEDTurnOn();
    MCULED(5);
    EXPECT_FALSE(led());
}

TEST_F(BoardSupport, WatchdogPulseIsThreeLowThreeHigh) {
    BspLedWatchDog_Init();
    // Clearing both watchdog counters starts the pulse at the beginning of its low phase. Twelve
    // calls, sampling pin G7 after each, then cover exactly two six-call periods.
    watchdog_state = 0;
    watchdog_timer = 0;
    std::vector<bool> seen;
    for (int i = 0; i < 12; ++i) {
        ToggleWatchdogNonBlocking();
        seen.push_back(platform_gpio_read(GPIO_G, 7));
    }
    EXPECT_EQ(seen, (std::vector<bool>{0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
}

TEST_F(BoardSupport, DelayBeforeKernelIsABusyWait) {
    uint64_t start = host::now_us();
    delay_ms(20);
    // Time here is the host's virtual clock, so a 20 ms busy wait advances it by exactly 20 × 1000
    // = 20000 µs and the equality can be exact.
    EXPECT_EQ(host::now_us() - start, 20000u);
}

// ---- delay_ms with the kernel running -------------------------------------------------------

void sleeper(void*) {
    // The elapsed tick count is measured across the delay. A result of 20 for 20 ms means one tick
    // per millisecond in this setup. The endless loop afterwards keeps the task from returning.
    INT32U t0 = OSTimeGet();
    delay_ms(20);
    g_ticks = OSTimeGet() - t0;
    g_woke_at = host::now_us();
    for (;;) OSTimeDly(1000);
}

void other(void*) {
    for (;;) OSTimeDly(1);  // would be starved if delay_ms busy-waited
}

// Two 128-entry stacks, one per task. The address of the last entry is what OSTaskCreate receives
// as the top of stack.
OS_STK stk[2][128];

int delay_main() {
    // delay_init runs before OSInit, while no kernel is running yet. OSStart does not return here,
    // so nothing follows it.
    delay_init(168);
    OSInit();
    OSTaskCreate(sleeper, nullptr, &stk[0][127], 30);
    OSTaskCreate(other, nullptr, &stk[1][127], 31);
    OSStart();
}

TEST_F(BoardSupport, DelayWithKernelIsATaskDelayInTicks) {
    host::MachineOptions o = support::board();
    // A 50 ms limit lets the run end well after the 20 ms sleep finishes, so both globals are set
    // before the run stops.
    o.until_us = 50000;
    support::fit_board(o, false);
    host::run_board_in_process(delay_main, o);
    EXPECT_EQ(g_ticks, 20u);
    EXPECT_EQ(g_woke_at, 20000u);
}

// ---- real-time clock ------------------------------------------------------------------------

struct RtcCase {
    // Date and time to set, the year expected back (which differs from the input for years the
    // calendar cannot hold), and the time of day in hours. The cases show seconds are left out of
    // that value: 23:59:59 gives 23 + 59/60.
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    uint16_t want_year;
    float want_today;
};

class Rtc : public testing::TestWithParam<RtcCase> {};

TEST_P(Rtc, SetThenReadBack) {
    const RtcCase& c = GetParam();
    // The clock is configured before the set; Get_RTC_Time then copies the calendar into
    // GlobalVariable.Time, which is what the checks read.
    RTC_CLK_Config();
    RTC_TimeAndDate_Set(c.year, c.month, c.day, 0, c.hour, c.minute, c.second);
    Get_RTC_Time();
    EXPECT_EQ(GlobalVariable.Time.Year, c.want_year);
    EXPECT_EQ(GlobalVariable.Time.Month, c.month);
    EXPECT_EQ(GlobalVariable.Time.Day, c.day);
    EXPECT_EQ(GlobalVariable.Time.Hour, c.hour);
    EXPECT_EQ(GlobalVariable.Time.Minute, c.minute);
    EXPECT_EQ(GlobalVariable.Time.Second, c.second);
    EXPECT_FLOAT_EQ(GlobalVariable.Time.TodayTime, c.want_today);
    // Backup register 0 must hold this marker value after the set.
    EXPECT_EQ(platform_rtc_read_backup(0), 0x32F2u);
}

INSTANTIATE_TEST_SUITE_P(Years, Rtc,
                         testing::Values(RtcCase{2025, 6, 30, 23, 59, 59, 2025,
                                                 23.0f + 59.0f / 60.0f},
                                         RtcCase{2001, 1, 1, 0, 0, 0, 2001, 0.0f},
                                         RtcCase{2099, 12, 31, 12, 30, 0, 2099, 12.5f},
                                         // years the two-digit calendar cannot hold become 2023
                                         RtcCase{2000, 3, 1, 6, 0, 0, 2023, 6.0f},
                                         RtcCase{2100, 3, 1, 6, 0, 0, 2023, 6.0f}),
                         [](const testing::TestParamInfo<RtcCase>& i) {
                             // The case index is appended to the year so names stay unique even if
                             // two cases share a year.
                             return "year" + std::to_string(i.param.year) + "_" +
                                    std::to_string(i.index);
                         });

// Starts at 23:59:58 on 28 February 2024 and busy-waits 3 s of virtual time, so the read gives
// 00:00:01 on the 29th. 2024 is divisible by 4, so February has a 29th.
TEST(RtcClock, AdvancesWithVirtualTimeAcrossMidnight) {
    RTC_CLK_Config();
    RTC_TimeAndDate_Set(2024, 2, 28, 0, 23, 59, 58);
    platform_busy_wait_us(3000000);
    Get_RTC_Time();
    EXPECT_EQ(GlobalVariable.Time.Month, 2);
    EXPECT_EQ(GlobalVariable.Time.Day, 29);  // leap year
    EXPECT_EQ(GlobalVariable.Time.Hour, 0);
    EXPECT_EQ(GlobalVariable.Time.Second, 1);
}

}  // namespace

// ---- fault record -------------------------------------------------------------------------

namespace {

int fault_main() {
    // Preloads the fault registers and exception frame that the host presents to the handler. The
    // test then expects these exact values to be copied into hardfault_info.
    host::fault_state().regs = PlatformFaultRegs{0x8200, 0x40000000, 0, 0x20001234};
    host::fault_state().frame = PlatformExceptionFrame{0x08009abc, 0x08008123, 0x61000000};
    BusFault_Handler();
    return 1;  // never reached: the handler halts
}

TEST_F(BoardSupport, FaultHandlerKeepsTheRegistersAndHalts) {
    host::MachineOptions o = support::board();
    o.until_us = 500000;
    support::fit_board(o, false);
    // BOARD_EXIT_STOP together with the clock reading exactly until_us shows the handler kept the
    // board halted until the run's time limit.
    EXPECT_EQ(host::run_board_in_process(fault_main, o), host::BOARD_EXIT_STOP);
    EXPECT_EQ(hardfault_info.cfsr, 0x8200u);
    EXPECT_EQ(hardfault_info.hfsr, 0x40000000u);
    EXPECT_EQ(hardfault_info.bfar, 0x20001234u);
    EXPECT_EQ(hardfault_info.pc, 0x08009abcu);
    EXPECT_EQ(hardfault_info.lr, 0x08008123u);
    EXPECT_EQ(hardfault_info.psr, 0x61000000u);
    EXPECT_EQ(hardfault_info.fault_type, FAULT_TYPE_BUS);
    EXPECT_EQ(host::now_us(), 500000u);  // halted until the run ended
}

int crash_main() {
    platform_clear_reset_flags();
    // crash_main runs once per boot. On the second boot it returns 41 only if hardfault_info reads
    // zero, meaning the fault record from the first boot did not survive the reset.
    if (host::boot_count() == 2) return 40 + (hardfault_info.fault_type == 0);  // RAM is fresh
    platform_install_fault_handlers(HardFault_Handler, MemManage_Handler, BusFault_Handler,
                                    UsageFault_Handler);
    platform_busy_wait_us(1000);
    // With trap_faults set the host turns this signal into a fault handled by the installed
    // handlers. The test name says this ends in a watchdog reset and so a second boot, and the
    // test expects that boot's 41.
    raise(SIGSEGV);  // as a wild access would
    return 1;
}

TEST_F(BoardSupport, HostFaultSignalEndsInAWatchdogReset) {
    host::MachineOptions o = support::board();
    o.until_us = 10'000'000;
    o.trap_faults = true;
    EXPECT_EQ(host::run_board(crash_main, o), 41);
}

}  // namespace
