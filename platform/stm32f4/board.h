// Seams between the parts of the board backend (not for the firmware).
#pragma once

#include <cstdint>

// Pattern of an untouched task-stack word.
constexpr uint32_t BOARD_STACK_FILL = 0xC5C5C5C5u;

#include "stm32f4/clocks.h"

// The clock tree built from the crystal when the PLL locks: 8 MHz -> PLL -> 168 MHz core,
// 42 MHz APB1 (84 MHz to its timers), 84 MHz APB2 (168 MHz to its timers). Without the PLL
// the chip stays on the internal oscillator, every bus at 16 MHz: what the peripherals derive
// from a clock comes from `board_clocks`, the clocks the controller says run.
constexpr uint32_t BOARD_SYSCLK_HZ = 168000000u;
constexpr uint32_t BOARD_APB1_HZ = 42000000u;
constexpr uint32_t BOARD_APB2_HZ = 84000000u;
extern BoardClocks board_clocks;

// The emulator's timers count a fixed reference clock instead of the bus clocks, and it has
// no DMA controller: the emulator build (SOLVANE_EMULATOR) programs the timers for that clock
// and moves a UART's transmit "DMA" bytes itself (see uart.cpp).
#ifdef SOLVANE_EMULATOR
constexpr bool BOARD_EMULATOR = true;
#else
constexpr bool BOARD_EMULATOR = false;
#endif

// What the board counted since reset: read by a debugger or the emulator run.
struct BoardStats {
    uint32_t clock_source;    // 0 HSE through the PLL, 1 HSI through the PLL, 2 HSI alone
    uint32_t clock_timeouts;  // ready flags that never came (crystal, PLL, switch, LSE, LSI, RTC)
    uint32_t systick_irqs;
    uint32_t tim2_irqs;
    uint32_t uart_rx_bytes[8];
    uint32_t uart_tx_bytes[8];
    uint32_t first_tx_systick[8];  // tick count at the first byte each UART sent, 0 = none
    uint32_t last_tx_systick[8];   // and at the last one
    uint32_t last_tx_us[8];        // the last one in emulated time (emulator build only)
};
extern BoardStats board_stats;

// Peripheral interrupt handlers by interrupt number; the vector table dispatches through it.
using BoardHandler = void (*)();
void board_set_irq_handler(int irq, BoardHandler handler);
void board_nvic_enable(int irq, uint8_t preempt, uint8_t sub);
void board_nvic_disable(int irq);
void board_nvic_set_pending(int irq);

// The emulator build keeps TIM5 counting microseconds of emulated time from reset, a clock
// apart from the system tick and timer 2 that the emulator run measures their rates against.
void board_start_time_base();
// Microseconds since reset by that clock; 0 on the board.
uint32_t board_time_us();

// Counting rate of the system tick's down-counter, as set up; 0 before that.
uint32_t board_systick_hz();

// Clock of a timer's counter: what the prescaler divides.
uint32_t board_timer_clock_hz(uint32_t timer_base);

// Bounded wait: true once (read(address) & mask) == want, false after `polls` reads.
bool board_wait_bits(uint32_t address, uint32_t mask, uint32_t want, uint32_t polls);
