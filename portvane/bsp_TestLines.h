// The five RS-485 test lines of the communication board. Each line stores the last byte it
// received, and the link task sends that byte back on the same line once per cycle, so that a
// device or a loop-back plug on the line sees its byte come back.
#pragma once

#include <cstdint>

constexpr uint16_t TEST_LINE_BUF_SIZE = 100;

// Transmit buffers (byte 0 is sent) and one-byte receive stores.
extern uint8_t UART5_buf[TEST_LINE_BUF_SIZE], USART6_buf[TEST_LINE_BUF_SIZE],
    USART3_buf[TEST_LINE_BUF_SIZE], UART4_buf[TEST_LINE_BUF_SIZE], UART8_buf[TEST_LINE_BUF_SIZE];
extern volatile uint8_t test_uart5, test_USART6, test_USART3, test_UART4, test_uart8;

void UART3_ORRCOM_RS485_Init(void);
void UART4_ORRDEBUG_RS485_Init(void);
void UART5_ECODE1_RS485_Init(void);
void UART6_ECODE2_RS485_Init(void);
void UART8_RS485_Init(void);

// Send the first `data_size` bytes of the line's transmit buffer; returns once they have left
// the line (or a bounded wait has passed).
void UART8_Send(uint16_t data_size);
void UART5_Send(uint16_t data_size);
void USART6_Send(uint16_t data_size);
void USART3_Send(uint16_t data_size);
void UART4_Send(uint16_t data_size);

// Ticks the link task waits after each test-line send.
constexpr uint32_t TEST_LINE_PAUSE_TICKS = 10;

// One pass of the line test: every line's last received byte sent back on it, in the order
// UART8, UART5, USART6, USART3, UART4, each followed by a pause (a kernel delay).
void EchoTestLines(void);
