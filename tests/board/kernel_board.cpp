// The kernel's cases on the board's port, one case per boot: the case's tasks, and a finisher
// at the lowest priority that reports the case's log on USART1 once the case has run, then
// resets into the next case. The case number survives the reset in RAM the reset handler
// leaves alone. Ends with a summary line.
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "platform_uart.h"
#include "tests/kernel_cases.h"

namespace {

constexpr uint32_t kMark = 0x4B435345u;  // "KCSE"

struct Progress {
    uint32_t mark;
    uint32_t next;
    uint32_t failed;
};
[[gnu::section(".noinit")]] Progress g_progress;

OS_STK g_finisher_stack[256];

void say(const char* s) {
    for (; *s; ++s) {
        for (uint32_t polls = 0; !platform_uart_tx_empty(UART_1) && polls < 100000; ++polls) {
        }
        platform_uart_write(UART_1, static_cast<uint8_t>(*s));
    }
}

const kernel_cases::Case* g_case = nullptr;

void finisher(void*) {
    OSTimeDly(g_case->run_ms);
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();  // held until the reset
    (void)cpu_sr;
    const bool ok = std::strcmp(kernel_cases::log(), g_case->expected) == 0;
    say(ok ? "ok     " : "FAILED ");
    say(g_case->name);
    say(": ");
    say(kernel_cases::log());
    if (!ok) {
        say("(expected ");
        say(g_case->expected);
        say(")");
        ++g_progress.failed;
    }
    say("\n");
    ++g_progress.next;
    platform_system_reset();
}

}  // namespace

int FIRMWARE_MAIN(void) {
    platform_set_vector_table(0x08008000u);
    platform_nvic_priority_group(2);
    platform_uart_init(UART_1, 115200, 3, 3, nullptr);
    if (g_progress.mark != kMark) {
        g_progress = Progress{kMark, 0, 0};
        const char* failed = kernel_cases::check_mutex_creation();
        say(failed ? "FAILED MutexCreationRefusesTakenPriorities: "
                   : "ok     MutexCreationRefusesTakenPriorities\n");
        if (failed) {
            say(failed);
            say("\n");
            ++g_progress.failed;
        }
    }
    if (g_progress.next >= static_cast<uint32_t>(kernel_cases::kCaseCount)) {
        say(g_progress.failed ? "kernel cases: FAILED\n" : "kernel cases: all passed\n");
        g_progress.mark = 0;
        for (;;) {
        }
    }
    g_case = &kernel_cases::kCases[g_progress.next];
    kernel_cases::clear_log();
    OSInit();
    g_case->setup();
    OSTaskCreate(finisher, nullptr, &g_finisher_stack[255], OS_LOWEST_PRIO - 1);
    OSStart();
}
