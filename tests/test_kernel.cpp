// The kernel on the virtual-time machine: scheduling order, preemption, mutex priority
// inheritance, critical sections, scheduler lock, resets and the external watchdog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "sim/watchdog.h"
#include "tests/support.h"

namespace {

// What the little firmwares below record: "<label>@<ms>" in order.
std::vector<std::string> g_log;
void note(const std::string& what) {
    g_log.push_back(what + "@" + std::to_string(host::now_us() / 1000));
}

void tick_isr() {
    OSIntEnter();
    OSTimeTick();
    OSIntExit();
}

OS_STK g_stk[8][256];

bool g_lock_scheduler = false;
uint32_t g_tim2_count = 0;

// What a case records starts empty; the scheduler lock is asked for only where a case says so.
class Kernel : public testing::Test {
  protected:
    void SetUp() override {
        g_log.clear();
        g_lock_scheduler = false;
        g_tim2_count = 0;
    }
};

host::MachineOptions quiet(uint64_t until_ms) {
    host::MachineOptions o = support::board();
    o.until_us = until_ms * 1000;
    support::fit_board(o, false);
    return o;
}

// ---- priority order --------------------------------------------------------------------------

void order_task(void* arg) {
    note("T" + std::to_string(reinterpret_cast<intptr_t>(arg)));
    for (;;) OSTimeDly(1000);
}

int order_main() {
    platform_systick_config(167999, CORE_CLOCK_HZ, tick_isr);
    OSInit();
    for (intptr_t prio : {20, 5, 12, 40})
        OSTaskCreate(order_task, reinterpret_cast<void*>(prio), &g_stk[prio % 8][255],
                     static_cast<INT8U>(prio));
    OSStart();
}

TEST_F(Kernel, ReadyTasksRunInPriorityOrder) {
    EXPECT_EQ(host::run_board_in_process(order_main, quiet(10)), host::BOARD_EXIT_STOP);
    EXPECT_EQ(g_log, (std::vector<std::string>{"T5@0", "T12@0", "T20@0", "T40@0"}));
}

// ---- preemption at a tick and the scheduler lock ----------------------------------------------

void busy_low(void*) {
    note("low-start");
    if (g_lock_scheduler) OSSchedLock();
    platform_busy_wait_us(5000);
    if (g_lock_scheduler) OSSchedUnlock();
    note("low-end");
    for (;;) OSTimeDly(1000);
}

void wake_high(void*) {
    OSTimeDly(2);
    note("high");
    for (;;) OSTimeDly(1000);
}

int preempt_main() {
    platform_systick_config(167999, CORE_CLOCK_HZ, tick_isr);
    OSInit();
    OSTaskCreate(busy_low, nullptr, &g_stk[0][255], 30);
    OSTaskCreate(wake_high, nullptr, &g_stk[1][255], 10);
    OSStart();
}

TEST_F(Kernel, TaskWokenByTickPreemptsBusyLowerTask) {
    host::run_board_in_process(preempt_main, quiet(20));
    EXPECT_EQ(g_log, (std::vector<std::string>{"low-start@0", "high@2", "low-end@5"}));
}

TEST_F(Kernel, SchedulerLockDefersPreemptionButNotTicks) {
    g_lock_scheduler = true;
    host::run_board_in_process(preempt_main, quiet(20));
    // The high task became ready at 2 ms but runs only when the lock is released.
    EXPECT_EQ(g_log, (std::vector<std::string>{"low-start@0", "high@5", "low-end@5"}));
}

// ---- critical sections -----------------------------------------------------------------------

void count_tim2() {
    ++g_tim2_count;
}

void critical_task(void*) {
    OSTimeDly(1);
    OS_CPU_SR cpu_sr = 0;
    INT32U ticks_before = OSTimeGet();
    uint32_t tim2_before = g_tim2_count;
    OS_ENTER_CRITICAL();
    platform_busy_wait_us(5000);
    INT32U ticks_inside = OSTimeGet();
    uint32_t tim2_inside = g_tim2_count;
    OS_EXIT_CRITICAL();
    note("ticks-inside=" + std::to_string(ticks_inside - ticks_before));
    note("tim2-inside=" + std::to_string(tim2_inside - tim2_before));
    // Pending interrupts are taken once each when the section ends, not once per period.
    note("ticks-after=" + std::to_string(OSTimeGet() - ticks_before));
    note("tim2-after=" + std::to_string(g_tim2_count - tim2_before));
    for (;;) OSTimeDly(1000);
}

int critical_main() {
    platform_systick_config(167999, CORE_CLOCK_HZ, tick_isr);
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, count_tim2);
    OSInit();
    OSTaskCreate(critical_task, nullptr, &g_stk[0][255], 30);
    OSStart();
}

TEST_F(Kernel, CriticalSectionHoldsInterruptsOff) {
    host::run_board_in_process(critical_main, quiet(20));
    EXPECT_EQ(g_log, (std::vector<std::string>{"ticks-inside=0@6", "tim2-inside=0@6",
                                               "ticks-after=1@6", "tim2-after=1@6"}));
}

// ---- mutex priority inheritance ----------------------------------------------------------

OS_EVENT* g_mutex = nullptr;

void mutex_low(void*) {
    INT8U err;
    OSMutexPend(g_mutex, 0, &err);
    note("low-has");
    platform_busy_wait_us(10000);  // holds the mutex while working
    note("low-prio=" + std::to_string(OSTaskCurrentPrio(30)));
    OSMutexPost(g_mutex);
    note("low-done-prio=" + std::to_string(OSTaskCurrentPrio(30)));
    for (;;) OSTimeDly(1000);
}

void mutex_high(void*) {
    OSTimeDly(2);
    INT8U err;
    note("high-wants");
    OSMutexPend(g_mutex, 0, &err);
    note("high-has");
    OSMutexPost(g_mutex);
    for (;;) OSTimeDly(1000);
}

void mutex_medium(void*) {
    OSTimeDly(3);
    note("medium");  // must not get in between while the low task holds what high waits for
    for (;;) OSTimeDly(1000);
}

void mutex_timeout(void*) {
    OSTimeDly(4);
    INT8U err = 0;
    OSMutexPend(g_mutex, 3, &err);
    note("timeout-err=" + std::to_string(err));
    for (;;) OSTimeDly(1000);
}

int mutex_main() {
    platform_systick_config(167999, CORE_CLOCK_HZ, tick_isr);
    OSInit();
    INT8U err;
    g_mutex = OSMutexCreate(13, &err);
    OSTaskCreate(mutex_low, nullptr, &g_stk[0][255], 30);
    OSTaskCreate(mutex_high, nullptr, &g_stk[1][255], 20);
    OSTaskCreate(mutex_medium, nullptr, &g_stk[2][255], 25);
    OSTaskCreate(mutex_timeout, nullptr, &g_stk[3][255], 11);
    OSStart();
}

TEST_F(Kernel, MutexOwnerInheritsPriorityUntilItReleases) {
    host::run_board_in_process(mutex_main, quiet(30));
    EXPECT_EQ(g_log, (std::vector<std::string>{"low-has@0", "high-wants@2", "timeout-err=10@7",
                                               "low-prio=13@10", "high-has@10", "medium@10",
                                               "low-done-prio=30@10"}));
}

TEST_F(Kernel, MutexCreationRefusesTakenPriorities) {
    OSInit();
    INT8U err = 0;
    EXPECT_NE(OSMutexCreate(13, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(OSMutexCreate(13, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_PRIO_EXIST);
    EXPECT_EQ(OSTaskCreate(order_task, nullptr, &g_stk[0][255], 13), OS_ERR_PRIO_EXIST);
    EXPECT_EQ(OSTaskCreate(order_task, nullptr, &g_stk[0][255], 64), OS_ERR_PRIO_INVALID);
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

TEST_F(Kernel, ResetRequestRestartsFromMainWithRamZeroed) {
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

TEST_F(Kernel, StalledTimerInterruptLetsTheWatchdogResetTheBoard) {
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
    OSTaskCreate(order_task, nullptr, &g_stk[0][255], 30);
    OSStart();
}

TEST_F(Kernel, WatchdogStaysQuietWhileTheTimerFeedsIt) {
    host::MachineOptions o = support::board();
    o.until_us = 10'000'000;
    EXPECT_EQ(host::run_board(fed_main, o), host::BOARD_EXIT_STOP);
}

}  // namespace
