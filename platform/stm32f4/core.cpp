// Core services over the Cortex-M4 and the STM32F4: interrupt controller, system tick, timer 2,
// busy-waits, reset controller and fault registers.
#include <cstdint>

#include "platform.h"
#include "stm32f4/board.h"
#include "stm32f4/regs.h"

namespace {

int g_preempt_bits = 0;  // none until the firmware sets the grouping: 4 bits of sub-priority

void (*g_systick_handler)() = nullptr;
uint32_t g_systick_hz = 0;
uint32_t g_systick_reload = 0;

void (*g_tim2_handler)() = nullptr;

void (*g_fault_handlers[4])() = {};
PlatformExceptionFrame g_fault_frame;

void barrier() {
    __asm volatile("dsb\n isb" ::: "memory");
}

void tim2_entry() {
    reg::at(reg::TIM2 + reg::TIM_SR) = ~reg::TIM_SR_UIF;
    ++board_stats.tim2_irqs;
    if (g_tim2_handler) g_tim2_handler();
}

// About four cycles a pass.
void spin(uint32_t passes) {
    for (uint32_t i = 0; i < passes; ++i) __asm volatile("" ::: "memory");
}

// Waits `ticks` counts of the system tick's down-counter, through its wraps. A counter that
// does not move (the tick not set up yet) is counted as core cycles instead.
void wait_systick_counts(uint64_t ticks) {
    if (g_systick_hz == 0 || g_systick_reload == 0) {
        spin(static_cast<uint32_t>(ticks * CORE_CLOCK_HZ / 1000000u / 4u));
        return;
    }
    uint64_t elapsed = 0;
    uint32_t last = reg::at(reg::SYST_CVR);
    uint32_t still = 0;
    while (elapsed < ticks) {
        const uint32_t now = reg::at(reg::SYST_CVR);
        if (now == last) {
            if (++still > 100000u) {  // stopped: count the rest as cycles
                spin(static_cast<uint32_t>((ticks - elapsed) * (CORE_CLOCK_HZ / g_systick_hz) / 4));
                return;
            }
            continue;
        }
        still = 0;
        elapsed += now < last ? last - now : last + (g_systick_reload + 1u - now);
        last = now;
    }
}

}  // namespace

// In the emulator build the system tick runs ten times as fast as asked: every period it
// runs timer 2's handler, every tenth the tick's own.
constexpr uint32_t EMULATOR_TICK_SPLIT = 10;
uint32_t g_tick_split = 0;

extern "C" void SysTick_Entry() {
    if (BOARD_EMULATOR) {
        if (g_tim2_handler) tim2_entry();
        if (++g_tick_split < EMULATOR_TICK_SPLIT) return;
        g_tick_split = 0;
    }
    ++board_stats.systick_irqs;
    if (g_systick_handler) g_systick_handler();
}

extern "C" [[gnu::used]] void board_fault(uint32_t* frame, uint32_t kind) {
    g_fault_frame.lr = frame[5];
    g_fault_frame.pc = frame[6];
    g_fault_frame.psr = frame[7];
    if (kind < 4 && g_fault_handlers[kind]) g_fault_handlers[kind]();
    platform_halt();
}

// ---------------------------------------------------------------------------------------------

void board_nvic_enable(int irq, uint8_t preempt, uint8_t sub) {
    const int sub_bits = reg::NVIC_PRIO_BITS - g_preempt_bits;
    const uint32_t prio = (static_cast<uint32_t>(preempt) << sub_bits) |
                          (static_cast<uint32_t>(sub) & ((1u << sub_bits) - 1u));
    reg::byte_at(reg::NVIC_IPR + static_cast<uint32_t>(irq)) =
        static_cast<uint8_t>(prio << (8 - reg::NVIC_PRIO_BITS));
    reg::at(reg::NVIC_ISER + 4u * static_cast<uint32_t>(irq / 32)) = 1u << (irq % 32);
}

void board_nvic_disable(int irq) {
    reg::at(reg::NVIC_ICER + 4u * static_cast<uint32_t>(irq / 32)) = 1u << (irq % 32);
    barrier();
}

void board_nvic_set_pending(int irq) {
    reg::at(reg::NVIC_ISPR + 4u * static_cast<uint32_t>(irq / 32)) = 1u << (irq % 32);
}

uint32_t board_timer_clock_hz(uint32_t timer_base) {
    // The emulator's timers count a 1 GHz reference clock.
    if (BOARD_EMULATOR) return 1000000000u;
    // Timers on APB2 (TIM1, TIM8...) and those on APB1, at the clocks that run.
    return timer_base >= 0x40010000u ? board_clocks.apb2_timers : board_clocks.apb1_timers;
}

void board_start_time_base() {
    constexpr uint32_t tim5 = 0x40000C00;
    reg::at(reg::RCC_APB1ENR) |= 1u << 3;
    reg::at(tim5 + reg::TIM_PSC) = board_timer_clock_hz(tim5) / 1000000u - 1u;
    reg::at(tim5 + reg::TIM_ARR) = 0xFFFFFFFFu;
    reg::at(tim5 + reg::TIM_EGR) = reg::TIM_EGR_UG;
    reg::at(tim5 + reg::TIM_CR1) = reg::TIM_CR1_CEN;
}

uint32_t board_time_us() {
    return BOARD_EMULATOR ? reg::at(0x40000C00 + reg::TIM_CNT) : 0u;
}

void platform_set_vector_table(uint32_t address) {
    reg::at(reg::SCB_VTOR) = address;
    barrier();
}

void platform_nvic_priority_group(int preemption_bits) {
    if (preemption_bits < 0 || preemption_bits > reg::NVIC_PRIO_BITS) return;
    g_preempt_bits = preemption_bits;
    const uint32_t prigroup = static_cast<uint32_t>(7 - preemption_bits);
    reg::at(reg::SCB_AIRCR) = reg::SCB_AIRCR_VECTKEY | (prigroup << 8);
}

void platform_systick_config(uint32_t reload, uint32_t clock_hz, void (*handler)()) {
    // The tick counts the core clock, or its eighth (the external reference of the timer).
    const bool core = clock_hz >= CORE_CLOCK_HZ;
    // The firmware counts for the 168 MHz core; a core on the internal oscillator alone counts
    // slower, and the tick keeps its rate by the same ratio.
    if (!BOARD_EMULATOR && board_clocks.sysclk != 0 && board_clocks.sysclk != CORE_CLOCK_HZ) {
        reload = static_cast<uint32_t>(
            (uint64_t{reload} + 1u) * board_clocks.sysclk / CORE_CLOCK_HZ - 1u);
        clock_hz = static_cast<uint32_t>(uint64_t{clock_hz} * board_clocks.sysclk / CORE_CLOCK_HZ);
    }
    reg::at(reg::SYST_CSR) = 0;
    g_systick_handler = handler;
    g_systick_hz = clock_hz;
    if (BOARD_EMULATOR) reload = (reload + 1u) / EMULATOR_TICK_SPLIT - 1u;
    g_systick_reload = reload & 0xFFFFFFu;
    reg::at(reg::SYST_RVR) = g_systick_reload;
    reg::at(reg::SYST_CVR) = 0;
    reg::byte_at(reg::SCB_SHPR3 + 3) = 0xFF;  // the lowest priority
    reg::at(reg::SYST_CSR) =
        reg::SYST_CSR_ENABLE | reg::SYST_CSR_TICKINT | (core ? reg::SYST_CSR_CLKSOURCE : 0u);
}

void platform_tim2_config(uint32_t prescaler, uint32_t period, uint32_t timer_clock_hz,
                          void (*handler)()) {
    // The rate asked for, from the clock the timer really counts.
    const uint64_t clock = board_timer_clock_hz(reg::TIM2);
    uint64_t psc = uint64_t{prescaler} * clock / timer_clock_hz;
    if (psc == 0) psc = 1;
    if (psc > 0x10000u) psc = 0x10000u;
    reg::at(reg::RCC_APB1ENR) |= reg::RCC_APB1ENR_TIM2;
    const uint32_t t = reg::TIM2;
    reg::at(t + reg::TIM_CR1) = 0;
    reg::at(t + reg::TIM_PSC) = static_cast<uint32_t>(psc - 1);
    reg::at(t + reg::TIM_ARR) = period > 0 ? period - 1 : 0;
    reg::at(t + reg::TIM_EGR) = reg::TIM_EGR_UG;  // load the prescaler now
    reg::at(t + reg::TIM_SR) = 0;
    g_tim2_handler = handler;
    board_set_irq_handler(reg::IRQ_TIM2, tim2_entry);
    reg::at(t + reg::TIM_DIER) = reg::TIM_DIER_UIE;
    reg::at(t + reg::TIM_CR1) = reg::TIM_CR1_ARPE | reg::TIM_CR1_CEN;
    // The drive tick: pre-emption priority 1, sub-priority 1. The emulator's timer does not
    // restart at its reload value (one update every few seconds): there the system tick
    // carries the drive tick instead (SysTick_Entry).
    if (!BOARD_EMULATOR) board_nvic_enable(reg::IRQ_TIM2, 1, 1);
}

uint32_t board_systick_hz() {
    return g_systick_hz;
}

void platform_busy_wait_us(uint32_t us) {
    wait_systick_counts(uint64_t{us} * (g_systick_hz ? g_systick_hz : 1000000u) / 1000000u);
}

void platform_busy_wait_cycles(uint32_t cycles) {
    if (g_systick_hz == 0) {
        spin(cycles / 4u);
        return;
    }
    wait_systick_counts(uint64_t{cycles} * g_systick_hz / CORE_CLOCK_HZ);
}

bool platform_in_interrupt() {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return (ipsr & 0x1FFu) != 0;
}

// ---------------------------------------------------------------------------------------------
// Reset controller and faults

uint32_t platform_reset_flags() {
    return reg::at(reg::RCC_CSR) & 0xFE000000u;
}

void platform_clear_reset_flags() {
    reg::at(reg::RCC_CSR) |= reg::RCC_CSR_RMVF;
}

void platform_system_reset() {
    barrier();
    reg::at(reg::SCB_AIRCR) =
        reg::SCB_AIRCR_VECTKEY | (reg::at(reg::SCB_AIRCR) & (7u << 8)) | reg::SCB_AIRCR_SYSRESETREQ;
    barrier();
    for (;;) {
    }
}

void platform_read_fault_regs(PlatformFaultRegs* regs, PlatformExceptionFrame* frame) {
    regs->cfsr = reg::at(reg::SCB_CFSR);
    regs->hfsr = reg::at(reg::SCB_HFSR);
    regs->mmfar = reg::at(reg::SCB_MMFAR);
    regs->bfar = reg::at(reg::SCB_BFAR);
    *frame = g_fault_frame;
}

void platform_halt() {
    __asm volatile("cpsid i" ::: "memory");
    for (;;) {
    }
}

void platform_install_fault_handlers(void (*hard)(), void (*mem_manage)(), void (*bus)(),
                                     void (*usage)()) {
    g_fault_handlers[0] = hard;
    g_fault_handlers[1] = mem_manage;
    g_fault_handlers[2] = bus;
    g_fault_handlers[3] = usage;
}
