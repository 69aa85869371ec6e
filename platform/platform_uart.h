// The serial channels of the microcontroller: eight UARTs, each with a receive-byte interrupt,
// a transmission-complete interrupt, a byte data register, and (where the board gives it one) a
// transmit DMA stream that feeds the data register from memory and interrupts when it has
// handed over its last byte. The RS-485 direction pins are ordinary GPIO outputs.
#pragma once

#include <cstdint>

enum PlatformUart : uint8_t { UART_1, UART_2, UART_3, UART_4, UART_5, UART_6, UART_7, UART_8 };
constexpr int PLATFORM_UART_COUNT = 8;

// 8 data bits, 1 stop bit, no parity, receiver and transmitter on. `irq` is the UART's interrupt
// handler; it runs while a receive byte is waiting (receive interrupt on) or the transmission is
// complete (transmission-complete interrupt on), and tests the flags below itself.
void platform_uart_init(PlatformUart uart, uint32_t baud, uint8_t preempt, uint8_t sub,
                        void (*irq)());

// Status flags.
bool platform_uart_rx_ready(PlatformUart uart);     // a received byte waits in the data register
bool platform_uart_tx_empty(PlatformUart uart);     // the data register takes another byte
bool platform_uart_tx_complete(PlatformUart uart);  // the last stop bit has left the line
void platform_uart_clear_tx_complete(PlatformUart uart);

uint8_t platform_uart_read(PlatformUart uart);  // takes the received byte, clears rx_ready
void platform_uart_write(PlatformUart uart, uint8_t byte);  // into the data register

void platform_uart_rx_irq_enable(PlatformUart uart, bool on);
void platform_uart_tc_irq_enable(PlatformUart uart, bool on);
bool platform_uart_tc_irq_enabled(PlatformUart uart);
void platform_uart_dma_request_enable(PlatformUart uart, bool on);

// Transmit DMA stream of a UART: memory to the data register, byte by byte, memory address
// incrementing, normal mode. `irq` runs when the transfer-complete flag rises (interrupt on).
void platform_uart_dma_init(PlatformUart uart, const volatile uint8_t* memory, uint8_t preempt,
                            uint8_t sub, void (*irq)());
void platform_uart_dma_enable(PlatformUart uart, bool on);
bool platform_uart_dma_enabled(PlatformUart uart);
void platform_uart_dma_set_count(PlatformUart uart, uint16_t count);
bool platform_uart_dma_transfer_complete(PlatformUart uart);
void platform_uart_dma_clear_flags(PlatformUart uart);
