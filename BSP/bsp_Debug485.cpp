// The wired RS-485 service line on UART7. The sender does not poll the UART's flags: a fixed
// pause after each byte is longer than one character at 115200 bit/s.
#include "bsp_Debug485.h"

#include "ModbusFrameHAL.h"
#include "platform.h"
#include "platform_uart.h"

namespace {
// 5000 passes of the pause loop, about four core cycles each.
constexpr uint32_t kBytePauseCycles = 5000u * 4u;
}  // namespace

void UART7_DEBUG_Config(void) {
    platform_gpio_clock_enable(GPIO_F);
    platform_gpio_config_output(GPIO_F, 8);
    platform_gpio_write(GPIO_F, 8, false);
    platform_uart_init(UART_7, 115200, 2, 6 & 3, UART7_IRQHandler);
    platform_uart_rx_irq_enable(UART_7, true);
}

void Debug_UART7_SendByte(uint8_t data) {
    platform_uart_write(UART_7, data);
    platform_busy_wait_cycles(kBytePauseCycles);
}

void UART7_RS485_SetTxMode(void) {
    platform_gpio_write(GPIO_F, 8, true);
}
void UART7_RS485_SetRxMode(void) {
    platform_gpio_write(GPIO_F, 8, false);
}

void UART7_IRQHandler(void) {
    if (platform_uart_rx_ready(UART_7)) Debug485_RcvByte(platform_uart_read(UART_7));
}
