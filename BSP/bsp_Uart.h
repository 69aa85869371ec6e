// Channel drivers of the RS-485 lines to the Orrery (USART3 data, UART4 debug), the two encoder
// buses (UART5, USART6) and the reserve line (UART8).
#pragma once

#include <cstdint>

#include "platform_uart.h"

// Prepares the transmit DMA stream of `uart` to read `mem_addr`, with an empty count, and its
// transfer-complete interrupt.
void Uart_DMATx_Config(PlatformUart uart, const volatile uint8_t* mem_addr, uint16_t mem_size,
                       uint8_t preempt, uint8_t sub, void (*irq)());

void UART3_ORRCOM_RS485_Init(void);
void UART4_ORRDEBUG_RS485_Init(void);
void UART5_Init(void);
void UART6_Init(void);
void UART8_RS485_Init(void);

// Start a DMA transmission of the first `data_size` bytes of the port's TxBuf. The stream reads
// TxBuf until the transmission has ended: the caller waits for the end of the previous one
// (ModbusWaitSendEnd) before it fills TxBuf.
void USART3_Send(uint16_t data_size);
void UART5_Send(uint16_t data_size);
void USART6_Send(uint16_t data_size);

void USART3_RS485_SetTxMode(void);
void USART3_RS485_SetRxMode(void);
void UART4_RS485_SetRxMode(void);
void UART5_RS485_SetTxMode(void);
void UART5_RS485_SetRxMode(void);
void USART6_RS485_SetTxMode(void);
void USART6_RS485_SetRxMode(void);
void UART8_RS485_SetRxMode(void);

void USART3_IRQHandler(void);
void UART4_IRQHandler(void);
void UART5_IRQHandler(void);
void USART6_IRQHandler(void);
void UART8_IRQHandler(void);
void DMA1_Stream3_IRQHandler(void);
void DMA1_Stream4_IRQHandler(void);
void DMA1_Stream7_IRQHandler(void);
void DMA2_Stream6_IRQHandler(void);
void DMA1_Stream0_IRQHandler(void);
