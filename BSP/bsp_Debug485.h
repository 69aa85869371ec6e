// The wired RS-485 service line on UART7 (port 8), sent byte by byte from the task.
#pragma once

#include <cstdint>

void UART7_DEBUG_Config(void);
void Debug_UART7_SendByte(uint8_t data);
void UART7_RS485_SetTxMode(void);
void UART7_RS485_SetRxMode(void);
void UART7_IRQHandler(void);
