// The one door out of the firmware logic: kernel, MCU peripherals and board pins as plain
// functions. The hosted build implements them in platform/host on a virtual-time machine; a
// board build implements the same declarations over the microcontroller.
#pragma once

#include <cstdint>

#include "kernel.h"

// ---------------------------------------------------------------------------------------------
// Core and interrupt controller

constexpr uint32_t CORE_CLOCK_HZ = 168000000u;  // SYSCLK
constexpr uint32_t APB1_TIMER_CLOCK_HZ = 84000000u;

void platform_set_vector_table(uint32_t address);
void platform_nvic_priority_group(int preemption_bits);
// The system tick timer: counts `clock_hz` down from `reload`, interrupting at every wrap.
void platform_systick_config(uint32_t reload, uint32_t clock_hz, void (*handler)());
// Timer 2 update interrupt: period = prescaler * period / timer_clock_hz.
void platform_tim2_config(uint32_t prescaler, uint32_t period, uint32_t timer_clock_hz,
                          void (*handler)());
// Busy-wait: advances time while interrupts (unless masked) keep running.
void platform_busy_wait_us(uint32_t us);
// Busy-wait counted in core clock cycles (software delay loops).
void platform_busy_wait_cycles(uint32_t cycles);
// True while an interrupt handler runs.
bool platform_in_interrupt();

// ---------------------------------------------------------------------------------------------
// GPIO

enum GpioPort : uint8_t { GPIO_A, GPIO_B, GPIO_C, GPIO_D, GPIO_E, GPIO_F, GPIO_G, GPIO_H, GPIO_I };
constexpr int GPIO_PORT_COUNT = 9;

void platform_gpio_clock_enable(GpioPort port);
void platform_gpio_config_output(GpioPort port, uint8_t pin);
void platform_gpio_config_input(GpioPort port, uint8_t pin);
void platform_gpio_write(GpioPort port, uint8_t pin, bool high);
bool platform_gpio_read(GpioPort port, uint8_t pin);  // input level or output latch
bool platform_gpio_is_output(GpioPort port, uint8_t pin);
// Open-drain output (software I2C): the pin pulls the line low when its latch is 0 and lets
// go when it is 1; the pull-up then holds the line high unless another device pulls it low.
// platform_gpio_read gives the line's level, not the latch.
void platform_gpio_config_open_drain(GpioPort port, uint8_t pin);

// ---------------------------------------------------------------------------------------------
// Calendar RTC in the battery-backed domain

struct PlatformRtcTime {
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
};
struct PlatformRtcDate {
    uint8_t year;  // 0..99
    uint8_t month;
    uint8_t date;
    uint8_t weekday;
};

// Enables the backup domain and starts the 32.768 kHz oscillator; returns once it is ready.
void platform_rtc_clock_start();
// Prescalers and hour format; the calendar itself is kept.
void platform_rtc_init(uint32_t async_prescaler, uint32_t sync_prescaler, bool format24h);
void platform_rtc_set_time(const PlatformRtcTime& t);
void platform_rtc_set_date(const PlatformRtcDate& d);
void platform_rtc_get_time(PlatformRtcTime* t);
void platform_rtc_get_date(PlatformRtcDate* d);
void platform_rtc_write_backup(int reg, uint32_t value);
uint32_t platform_rtc_read_backup(int reg);

// ---------------------------------------------------------------------------------------------
// Reset and faults

// Reset-cause flags as the reset controller latches them.
constexpr uint32_t RESET_FLAG_PIN = 1u << 26;   // reset pin (the external watchdog drives it)
constexpr uint32_t RESET_FLAG_POR = 1u << 27;   // power-on / power-down
constexpr uint32_t RESET_FLAG_SFT = 1u << 28;   // software reset request
constexpr uint32_t RESET_FLAG_IWDG = 1u << 29;  // independent watchdog
constexpr uint32_t RESET_FLAG_WWDG = 1u << 30;  // window watchdog
constexpr uint32_t RESET_FLAG_LPWR = 1u << 31;  // low-power reset
constexpr uint32_t RESET_FLAG_BOR = 1u << 25;   // brown-out

uint32_t platform_reset_flags();
void platform_clear_reset_flags();
[[noreturn]] void platform_system_reset();

struct PlatformFaultRegs {
    uint32_t cfsr;
    uint32_t hfsr;
    uint32_t mmfar;
    uint32_t bfar;
};
struct PlatformExceptionFrame {
    uint32_t pc;
    uint32_t lr;
    uint32_t psr;
};
void platform_read_fault_regs(PlatformFaultRegs* regs, PlatformExceptionFrame* frame);
// A fault handler's endless loop: interrupts stop, only a reset ends it.
[[noreturn]] void platform_halt();

// ---------------------------------------------------------------------------------------------
// The firmware's entry point, under one name on the board and on the host: the board's reset
// handler calls it once RAM is set up (no C runtime start files there), and the host program
// keeps its own `main`.
#ifndef FIRMWARE_MAIN
#define FIRMWARE_MAIN firmware_main
#endif
int FIRMWARE_MAIN(void);

// Processor fault entries of the vector table (hard, memory-management, bus, usage fault).
// A hosted build routes the host's fault signals there.
void platform_install_fault_handlers(void (*hard)(), void (*mem_manage)(), void (*bus)(),
                                     void (*usage)());
