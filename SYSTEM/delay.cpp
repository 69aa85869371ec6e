// Delays: busy-waits counted on the tick timer, or kernel delays once the kernel runs.
#include "delay.h"

#include "platform.h"

uint8_t fac_us = 0;
uint16_t fac_ms = 0;

namespace {
uint32_t tick_reload = 0;
}

void delay_init(uint8_t SYSCLK) {
    // The tick timer runs from the core clock divided by 8.
    fac_us = static_cast<uint8_t>(SYSCLK / 8);
    fac_ms = 1000 / OS_TICKS_PER_SEC;
    tick_reload = static_cast<uint32_t>(fac_us) * 1000u;
    // The kernel's tick starts here, on the eighth of the core clock; its interrupt does
    // nothing until the kernel runs.
    OS_CPU_TickInit(tick_reload, static_cast<uint32_t>(SYSCLK) * 1000000u / 8u);
}

static void delay_schedlock(void) {
    if (OSRunning == 1) OSSchedLock();
}

static void delay_schedunlock(void) {
    if (OSRunning == 1) OSSchedUnlock();
}

void delay_us(uint32_t nus) {
    // The board counts nus * fac_us ticks of the down-counter; the machine counts the same
    // span in microseconds directly.
    delay_schedlock();
    platform_busy_wait_us(nus);
    delay_schedunlock();
}

void delay_ms(uint16_t nms) {
    if (OSRunning == 1 && !platform_in_interrupt()) {
        if (nms >= fac_ms) OSTimeDly(nms / fac_ms);
        nms = static_cast<uint16_t>(nms % fac_ms);
    }
    delay_us(static_cast<uint32_t>(nms) * 1000u);
}

void Delay_400ns(void) {
    // Two empty counting loops of 30 iterations: about 120 core cycles.
    platform_busy_wait_cycles(2 * 30 * 2);
}

void Delay_us(uint32_t us) {
    uint32_t loops = static_cast<uint32_t>(us * 168u);
    // Each loop calls Delay_400ns twice; counted as core cycles in one go.
    platform_busy_wait_cycles(loops * 2u * 2u * 30u * 2u);
}
