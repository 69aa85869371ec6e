// Link-only platform for the board image: every operation of the platform interface with an
// empty or trivial body, the vector table and a reset handler that starts the firmware. It is
// never run. It proves that the firmware links for the microcontroller with nothing but the
// platform interface, the C library's maths and string functions and the compiler's runtime,
// and it gives the image its true size: the bodies sit in their own translation unit, so the
// compiler cannot drop firmware code on the strength of what they return.
#include <cstdint>

#include "platform.h"
#include "platform_drive.h"
#include "platform_flash.h"
#include "platform_uart.h"

// ---------------------------------------------------------------------------------------------
// Kernel

struct os_event {};

BOOLEAN OSRunning = 0;
INT8U OSIntNesting = 0;
INT8U OSLockNesting = 0;

void OSInit() {}
void OSStart() {
    for (;;) {
    }
}
void OSStatInit() {}
INT8U OSTaskCreate(void (*)(void*), void*, OS_STK*, INT8U) {
    return OS_ERR_NONE;
}
INT8U OSTaskDel(INT8U) {
    return OS_ERR_NONE;
}
void OSTimeDly(INT32U) {}
INT32U OSTimeGet() {
    return 0;
}
void OSTimeTick() {}
OS_EVENT* OSMutexCreate(INT8U, INT8U* perr) {
    static os_event mutex;
    if (perr != nullptr) *perr = OS_ERR_NONE;
    return &mutex;
}
void OSMutexPend(OS_EVENT*, INT32U, INT8U* perr) {
    if (perr != nullptr) *perr = OS_ERR_NONE;
}
INT8U OSMutexPost(OS_EVENT*) {
    return OS_ERR_NONE;
}
void OSSchedLock() {}
void OSSchedUnlock() {}
void OSIntEnter() {}
void OSIntExit() {}
INT8U OSTaskCurrentPrio(INT8U) {
    return 0xFF;
}
OS_CPU_SR OS_CPU_SR_Save() {
    return 0;
}
void OS_CPU_SR_Restore(OS_CPU_SR) {}

// ---------------------------------------------------------------------------------------------
// Core, GPIO, RTC, reset and faults

void platform_set_vector_table(uint32_t) {}
void platform_nvic_priority_group(int) {}
void platform_systick_config(uint32_t, uint32_t, void (*)()) {}
void platform_tim2_config(uint32_t, uint32_t, uint32_t, void (*)()) {}
void platform_busy_wait_us(uint32_t) {}
void platform_busy_wait_cycles(uint32_t) {}
bool platform_in_interrupt() {
    return false;
}

void platform_gpio_clock_enable(GpioPort) {}
void platform_gpio_config_output(GpioPort, uint8_t) {}
void platform_gpio_config_input(GpioPort, uint8_t) {}
void platform_gpio_write(GpioPort, uint8_t, bool) {}
bool platform_gpio_read(GpioPort, uint8_t) {
    return false;
}
bool platform_gpio_is_output(GpioPort, uint8_t) {
    return false;
}
void platform_gpio_config_open_drain(GpioPort, uint8_t) {}

// Drive and sensing peripherals.
void platform_pwm_init(PlatformTimer, uint32_t, uint32_t, uint32_t, PlatformPwmMode) {}
void platform_pwm_set_compare(PlatformTimer, uint8_t, uint32_t) {}
uint32_t platform_pwm_get_compare(PlatformTimer, uint8_t) {
    return 0;
}
void platform_adc_scan_start(const uint8_t*, uint8_t, volatile uint16_t*, uint32_t) {}
void platform_spi_init(PlatformSpi, uint32_t, uint32_t) {}
void platform_spi_set_prescaler(PlatformSpi, uint32_t) {}
uint8_t platform_spi_exchange(PlatformSpi, uint8_t) {
    return 0xFF;
}

void platform_rtc_clock_start() {}
void platform_rtc_init(uint32_t, uint32_t, bool) {}
void platform_rtc_set_time(const PlatformRtcTime&) {}
void platform_rtc_set_date(const PlatformRtcDate&) {}
void platform_rtc_get_time(PlatformRtcTime* t) {
    *t = {};
}
void platform_rtc_get_date(PlatformRtcDate* d) {
    *d = {};
}
void platform_rtc_write_backup(int, uint32_t) {}
uint32_t platform_rtc_read_backup(int) {
    return 0;
}

uint32_t platform_reset_flags() {
    return 0;
}
void platform_clear_reset_flags() {}
void platform_system_reset() {
    for (;;) {
    }
}
void platform_read_fault_regs(PlatformFaultRegs* regs, PlatformExceptionFrame* frame) {
    *regs = {};
    *frame = {};
}
void platform_halt() {
    for (;;) {
    }
}
void platform_install_fault_handlers(void (*)(), void (*)(), void (*)(), void (*)()) {}

// ---------------------------------------------------------------------------------------------
// Internal flash

const volatile uint8_t* platform_flash_address(uint32_t address) {
    // On the board the flash is memory-mapped at its bus address.
    return reinterpret_cast<const volatile uint8_t*>(address);
}
void platform_flash_unlock() {}
void platform_flash_lock() {}
void platform_flash_clear_flags() {}
PlatformFlashStatus platform_flash_status() {
    return PLATFORM_FLASH_COMPLETE;
}
PlatformFlashStatus platform_flash_erase_sector(uint16_t, PlatformFlashVoltage) {
    return PLATFORM_FLASH_COMPLETE;
}
PlatformFlashStatus platform_flash_program_halfword(uint32_t, uint16_t) {
    return PLATFORM_FLASH_COMPLETE;
}
PlatformFlashStatus platform_flash_program_word(uint32_t, uint32_t) {
    return PLATFORM_FLASH_COMPLETE;
}
void platform_flash_data_cache_disable() {}
void platform_flash_data_cache_enable() {}
void platform_data_barrier() {}
void platform_instruction_barrier() {}

// ---------------------------------------------------------------------------------------------
// UARTs and their transmit DMA

void platform_uart_init(PlatformUart, uint32_t, uint8_t, uint8_t, void (*)()) {}
bool platform_uart_rx_ready(PlatformUart) {
    return false;
}
bool platform_uart_tx_empty(PlatformUart) {
    return true;
}
bool platform_uart_tx_complete(PlatformUart) {
    return true;
}
void platform_uart_clear_tx_complete(PlatformUart) {}
uint8_t platform_uart_read(PlatformUart) {
    return 0;
}
void platform_uart_write(PlatformUart, uint8_t) {}
void platform_uart_rx_irq_enable(PlatformUart, bool) {}
void platform_uart_tc_irq_enable(PlatformUart, bool) {}
bool platform_uart_tc_irq_enabled(PlatformUart) {
    return false;
}
void platform_uart_dma_request_enable(PlatformUart, bool) {}
void platform_uart_dma_init(PlatformUart, const volatile uint8_t*, uint8_t, uint8_t, void (*)()) {}
void platform_uart_dma_enable(PlatformUart, bool) {}
bool platform_uart_dma_enabled(PlatformUart) {
    return false;
}
void platform_uart_dma_set_count(PlatformUart, uint16_t) {}
bool platform_uart_dma_transfer_complete(PlatformUart) {
    return true;
}
void platform_uart_dma_clear_flags(PlatformUart) {}

// ---------------------------------------------------------------------------------------------
// Reset handler and vector table

// Symbols of the linker script (stm32f427_app.ld).
extern "C" {
extern uint32_t _sidata[];  // load address of .data in flash
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];
extern uint32_t _estack[];  // top of the main stack
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

[[noreturn]] void Reset_Handler();
void Default_Handler();
}

// Starts the image: initialised data from flash, zeroed RAM, static constructors, then the
// firmware's entry point, which never returns (it ends in the kernel's start).
void Reset_Handler() {
    for (uint32_t *src = _sidata, *dst = _sdata; dst < _edata;) *dst++ = *src++;
    for (uint32_t* dst = _sbss; dst < _ebss;) *dst++ = 0;
    for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
    for (auto* f = __init_array_start; f < __init_array_end; ++f) (*f)();
    FIRMWARE_MAIN();
    for (;;) {
    }
}

void Default_Handler() {
    for (;;) {
    }
}

namespace {

// The STM32F427 table: initial stack pointer, 15 core exceptions, 91 peripheral interrupts.
constexpr int CORE_EXCEPTIONS = 15;
constexpr int PERIPHERAL_INTERRUPTS = 91;

using Handler = void (*)();
struct VectorTable {
    uint32_t* initial_sp;
    Handler handlers[CORE_EXCEPTIONS + PERIPHERAL_INTERRUPTS];
};

// Reserved entries of the core exceptions.
constexpr int RESERVED_VECTORS[] = {7, 8, 9, 10, 13};

constexpr VectorTable make_vector_table() {
    VectorTable table{_estack, {}};
    for (Handler& h : table.handlers) h = Default_Handler;
    table.handlers[0] = Reset_Handler;
    for (int vector : RESERVED_VECTORS) table.handlers[vector - 1] = nullptr;
    return table;
}

// Kept although nothing refers to it: the processor reads it at reset.
[[gnu::section(".isr_vector"), gnu::used]] constexpr VectorTable g_vector_table =
    make_vector_table();

}  // namespace
