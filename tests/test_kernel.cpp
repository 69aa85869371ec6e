// The kernel on the virtual-time machine: the cases both ports run (scheduling order,
// preemption, mutex priority inheritance, critical sections, scheduler lock, task delete),
// then what only the machine has: resets and the external watchdog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "sim/watchdog.h"
#include "tests/kernel_cases.h"
#include "tests/support.h"

namespace {

// The cases both ports run (tests/kernel_cases.cpp), each on a board of its own.
const kernel_cases::Case* g_case = nullptr;

int case_main() {
    OSInit();
    g_case->setup();
    OSStart();
}

host::MachineOptions quiet(uint64_t until_ms) {
    host::MachineOptions o = support::board();
    o.until_us = until_ms * 1000;
    support::fit_board(o, false);
    return o;
}

class Kernel : public testing::TestWithParam<int> {};

TEST_P(Kernel, RunsAsOnTheBoard) {
    const kernel_cases::Case& c = kernel_cases::kCases[GetParam()];
    kernel_cases::clear_log();
    g_case = &c;
    EXPECT_EQ(host::run_board_in_process(case_main, quiet(c.run_ms)), host::BOARD_EXIT_STOP);
    EXPECT_STREQ(kernel_cases::log(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kernel, testing::Range(0, kernel_cases::kCaseCount),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(kernel_cases::kCases[info.param].name);
                         });

TEST(KernelObjects, MutexCreationRefusesTakenPriorities) {
    const char* failed = kernel_cases::check_mutex_creation();
    EXPECT_EQ(failed, nullptr) << failed;
}

void tick_isr() {
    OSIntEnter();
    OSTimeTick();
    OSIntExit();
}

OS_STK g_stk[2][256];

void idle_task(void*) {
    for (;;) OSTimeDly(1000);
}

// ---- resets ------------------------------------------------------------------------------------
// These run the board in a child process per boot, as the program does.

int g_ram_counter = 0;  // firmware RAM: must be zero at every boot

int reset_request_main() {
    if (++g_ram_counter != 1) return 10;  // RAM was not zeroed
    uint32_t flags = platform_reset_flags();
    platform_clear_reset_flags();
    if (host::boot_count() == 1) {
        if (!(flags & RESET_FLAG_POR)) return 11;
        platform_system_reset();
    }
    if (flags != (RESET_FLAG_SFT | RESET_FLAG_PIN)) return 12;
    return 42;
}

TEST(KernelBoard, ResetRequestRestartsFromMainWithRamZeroed) {
    host::MachineOptions o = quiet(0);
    EXPECT_EQ(host::run_board(reset_request_main, o), 42);
}

void wd_toggle_isr() {
    static bool level = false;
    level = !level;
    platform_gpio_write(GPIO_G, 7, level);
}

void wd_stall_task(void*) {
    OSTimeDly(1000);
    // Stalls every interrupt: the timer stops feeding the watchdog.
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    for (;;) platform_busy_wait_us(100000);
    OS_EXIT_CRITICAL();
}

int watchdog_main() {
    uint32_t flags = platform_reset_flags();
    platform_clear_reset_flags();
    if (host::boot_count() == 2) {
        // Only the reset pin: the external watchdog pulled it, 1.6 s after the last pulse.
        if (flags != RESET_FLAG_PIN) return 20;
        uint64_t t = host::now_us();
        if (t < 1000000 + sim::WATCHDOG_TIMEOUT_US || t > 1001000 + sim::WATCHDOG_TIMEOUT_US)
            return 21;
        return 42;
    }
    platform_gpio_config_output(GPIO_G, 7);
    platform_systick_config(167999, CORE_CLOCK_HZ, tick_isr);
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, wd_toggle_isr);
    OSInit();
    OSTaskCreate(wd_stall_task, nullptr, &g_stk[0][255], 30);
    OSStart();
}

TEST(KernelBoard, StalledTimerInterruptLetsTheWatchdogResetTheBoard) {
    host::MachineOptions o = support::board();
    o.until_us = 10'000'000;
    EXPECT_EQ(host::run_board(watchdog_main, o), 42);
}

int fed_main() {
    if (host::boot_count() > 1) return 20;  // no reset may happen while the pulses go on
    platform_gpio_config_output(GPIO_G, 7);
    platform_systick_config(167999, CORE_CLOCK_HZ, tick_isr);
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, wd_toggle_isr);
    OSInit();
    OSTaskCreate(idle_task, nullptr, &g_stk[0][255], 30);
    OSStart();
}

TEST(KernelBoard, WatchdogStaysQuietWhileTheTimerFeedsIt) {
    host::MachineOptions o = support::board();
    o.until_us = 10'000'000;
    EXPECT_EQ(host::run_board(fed_main, o), host::BOARD_EXIT_STOP);
}

}  // namespace
