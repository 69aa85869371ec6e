// Timer 2: the 10 kHz motor-control interrupt.
#pragma once

#include <cstdint>

extern uint32_t timer2;  // update interrupts counted 0..10

void TIM2_Init(void);
