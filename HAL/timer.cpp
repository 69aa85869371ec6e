// Timer 2 at 10 kHz: prescaler 840 and period 10 from the 84 MHz timer clock.
#include "timer.h"

#include "app_tasks.h"
#include "platform.h"

uint32_t timer2 = 0;

void TIM2_Init(void) {
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, TIM2_IRQHandler);
}
