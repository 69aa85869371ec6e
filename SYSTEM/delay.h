// Busy-wait and kernel delays.
#pragma once

#include <cstdint>

extern uint8_t fac_us;   // tick-timer counts per microsecond
extern uint16_t fac_ms;  // milliseconds per kernel tick

void delay_init(uint8_t SYSCLK);
void delay_us(uint32_t nus);
void delay_ms(uint16_t nms);
void Delay_us(uint32_t us);
void Delay_400ns(void);
