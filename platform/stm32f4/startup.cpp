// The image's start: vector table, reset handler (floating-point unit, RAM, clock tree), the
// interrupt dispatch and the processor fault entries.
#include <cstdint>

#include "platform.h"
#include "stm32f4/board.h"
#include "stm32f4/regs.h"

// Symbols of the linker script.
extern "C" {
extern uint32_t _sidata[];  // load address of .data in flash
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];
extern uint32_t __task_stacks_start[];
extern uint32_t __task_stacks_end[];
extern uint32_t _estack[];  // top of the main stack
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

[[noreturn]] void Reset_Handler();
void Default_Handler();
void NMI_Handler_Entry();
void HardFault_Entry();
void MemManage_Entry();
void BusFault_Entry();
void UsageFault_Entry();
void SysTick_Entry();
void PendSV_Handler();
void Peripheral_Entry();
void board_fault(uint32_t* frame, uint32_t kind);
}

BoardStats board_stats;
BoardClocks board_clocks;

namespace {

BoardHandler g_irq_handlers[reg::PERIPHERAL_IRQS];

// Poll budgets of the clock tree's ready flags, counted at the 16 MHz the chip starts with:
// the crystal gets about 30 ms, the PLL and the clock switch about 5 ms.
constexpr uint32_t HSE_READY_POLLS = 100000;
constexpr uint32_t PLL_READY_POLLS = 20000;
constexpr uint32_t SWITCH_POLLS = 20000;

void clock_timeout() {
    ++board_stats.clock_timeouts;
}

// 8 MHz crystal (or the 16 MHz internal oscillator when the crystal does not start) through
// the PLL to 168 MHz; APB1 at 42 MHz, APB2 at 84 MHz; five flash wait states. The bus dividers
// are set only once the PLL runs, right before the switch: when the PLL does not lock, or the
// switch does not happen, the chip stays on the internal oscillator with every bus at 16 MHz,
// slow but running and answering. Either way `board_clocks` is read back from the controller,
// and the UARTs, timers and the tick take their rates from it.
void clock_tree_init() {
    reg::at(reg::RCC_APB1ENR) |= reg::RCC_APB1ENR_PWR;
    reg::at(reg::PWR_CR) |= reg::PWR_CR_VOS_SCALE1;

    reg::at(reg::RCC_CR) |= reg::RCC_CR_HSEON;
    bool hse =
        board_wait_bits(reg::RCC_CR, reg::RCC_CR_HSERDY, reg::RCC_CR_HSERDY, HSE_READY_POLLS);
    uint32_t pllm = BOARD_HSE_HZ / 1000000u;
    if (!hse) {
        clock_timeout();
        reg::at(reg::RCC_CR) &= ~reg::RCC_CR_HSEON;
        pllm = BOARD_HSI_HZ / 1000000u;
        board_stats.clock_source = 1;
    }
    // VCO input 1 MHz, VCO 336 MHz, core 168 MHz (P = 2), 48 MHz domain 48 MHz (Q = 7).
    reg::at(reg::RCC_PLLCFGR) = board_pllcfgr(reg::at(reg::RCC_PLLCFGR), pllm, 336, 2, hse, 7);
    reg::at(reg::RCC_CR) |= reg::RCC_CR_PLLON;
    if (board_wait_bits(reg::RCC_CR, reg::RCC_CR_PLLRDY, reg::RCC_CR_PLLRDY, PLL_READY_POLLS)) {
        reg::at(reg::FLASH_ACR) = reg::FLASH_ACR_LATENCY_5WS | reg::FLASH_ACR_PRFTEN |
                                  reg::FLASH_ACR_ICEN | reg::FLASH_ACR_DCEN;
        const uint32_t cfgr = reg::at(reg::RCC_CFGR) & ~BOARD_CFGR_DIVIDERS;
        reg::at(reg::RCC_CFGR) = cfgr | reg::RCC_CFGR_PPRE1_DIV4 | reg::RCC_CFGR_PPRE2_DIV2;
        reg::at(reg::RCC_CFGR) =
            (reg::at(reg::RCC_CFGR) & ~reg::RCC_CFGR_SW_MASK) | reg::RCC_CFGR_SW_PLL;
        if (!board_wait_bits(reg::RCC_CFGR, reg::RCC_CFGR_SWS_MASK, reg::RCC_CFGR_SWS_PLL,
                             SWITCH_POLLS)) {
            // Still on the internal oscillator: back to undivided buses and without the PLL.
            clock_timeout();
            reg::at(reg::RCC_CFGR) = cfgr & ~reg::RCC_CFGR_SW_MASK;
            reg::at(reg::RCC_CR) &= ~reg::RCC_CR_PLLON;
            board_stats.clock_source = 2;
        }
    } else {
        clock_timeout();
        reg::at(reg::RCC_CR) &= ~reg::RCC_CR_PLLON;
        board_stats.clock_source = 2;
    }
    board_clocks = board_clocks_from_rcc(reg::at(reg::RCC_CFGR), reg::at(reg::RCC_PLLCFGR));
}

void Default_Handler_Loop() {
    for (;;) {
    }
}

using Handler = void (*)();
struct VectorTable {
    uint32_t* initial_sp;
    Handler handlers[15 + reg::PERIPHERAL_IRQS];
};

constexpr VectorTable make_vector_table() {
    VectorTable table{_estack, {}};
    table.handlers[0] = Reset_Handler;
    table.handlers[1] = NMI_Handler_Entry;
    table.handlers[2] = HardFault_Entry;
    table.handlers[3] = MemManage_Entry;
    table.handlers[4] = BusFault_Entry;
    table.handlers[5] = UsageFault_Entry;
    // 7..10 and 13 are reserved.
    table.handlers[10] = Default_Handler;  // SVCall
    table.handlers[11] = Default_Handler;  // debug monitor
    table.handlers[13] = PendSV_Handler;
    table.handlers[14] = SysTick_Entry;
    for (int i = 0; i < reg::PERIPHERAL_IRQS; ++i) table.handlers[15 + i] = Peripheral_Entry;
    return table;
}

// Kept although nothing refers to it: the processor reads it once the firmware points the
// vector table offset register at it.
[[gnu::section(".isr_vector"), gnu::used]] constexpr VectorTable g_vector_table =
    make_vector_table();

}  // namespace

bool board_wait_bits(uint32_t address, uint32_t mask, uint32_t want, uint32_t polls) {
    for (uint32_t i = 0; i < polls; ++i)
        if ((reg::at(address) & mask) == want) return true;
    return false;
}

void board_set_irq_handler(int irq, BoardHandler handler) {
    if (irq >= 0 && irq < reg::PERIPHERAL_IRQS) g_irq_handlers[irq] = handler;
}

// Starts the image as the boot loader hands it over: interrupts masked until the kernel
// starts. Floating point first (the compiler may use its registers anywhere after this),
// then initialised data, zeroed RAM, the task stacks filled with their pattern, the clock
// tree, static constructors and the firmware's entry point, which ends in the kernel.
__attribute__((naked)) void Reset_Handler() {
    __asm volatile(
        "    cpsid   i\n"
        "    ldr     r0, =0xE000ED88\n"  // CPACR: full access to CP10 and CP11
        "    ldr     r1, [r0]\n"
        "    orr     r1, r1, #(0xF << 20)\n"
        "    str     r1, [r0]\n"
        "    dsb\n"
        "    isb\n"
        "    b       board_reset_c\n"
        "    .ltorg\n");
}

extern "C" [[noreturn, gnu::used]] void board_reset_c() {
    // Lazy stacking: an interrupt reserves room for s0-s15 but saves them only if its handler
    // uses the floating-point unit.
    reg::at(reg::FPU_FPCCR) |= reg::FPU_FPCCR_ASPEN | reg::FPU_FPCCR_LSPEN;
    for (uint32_t *src = _sidata, *dst = _sdata; dst < _edata;) *dst++ = *src++;
    for (uint32_t* dst = _sbss; dst < _ebss;) *dst++ = 0;
    for (uint32_t* dst = __task_stacks_start; dst < __task_stacks_end;) *dst++ = BOARD_STACK_FILL;
    clock_tree_init();
    if (BOARD_EMULATOR) board_start_time_base();
    for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
    for (auto* f = __init_array_start; f < __init_array_end; ++f) (*f)();
    FIRMWARE_MAIN();
    for (;;) {
    }
}

void Default_Handler() {
    Default_Handler_Loop();
}

void NMI_Handler_Entry() {}

// Every peripheral interrupt enters here and goes to the handler registered for its number;
// one that nobody registered is disabled, so that it cannot hold the processor.
void Peripheral_Entry() {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    const int irq = static_cast<int>(ipsr & 0x1FFu) - 16;
    if (irq < 0 || irq >= reg::PERIPHERAL_IRQS) return;
    if (BoardHandler h = g_irq_handlers[irq])
        h();
    else
        board_nvic_disable(irq);
}

// The fault entries find the exception frame on the stack the faulting code ran on: the
// process stack for a task, the main stack for an interrupt or the start-up code.
#define BOARD_FAULT_ENTRY(name, kind)     \
    __attribute__((naked)) void name() {  \
        __asm volatile(                   \
            "    tst     lr, #4\n"        \
            "    ite     eq\n"            \
            "    mrseq   r0, msp\n"       \
            "    mrsne   r0, psp\n"       \
            "    movs    r1, #" #kind     \
            "\n"                          \
            "    b       board_fault\n"); \
    }
BOARD_FAULT_ENTRY(HardFault_Entry, 0)
BOARD_FAULT_ENTRY(MemManage_Entry, 1)
BOARD_FAULT_ENTRY(BusFault_Entry, 2)
BOARD_FAULT_ENTRY(UsageFault_Entry, 3)
