// Status LED (PG6) and the pulse line of the external watchdog (PG7).
#pragma once

#include <cstdint>

extern uint8_t led_state;
extern uint8_t SysLED_Timer;
extern uint8_t watchdog_state;
extern uint32_t watchdog_timer;

void BspLedWatchDog_Init(void);
void BspSysLedOpen(void);
void BspSysLedClose(void);
void BspWatchDogOpen(void);
void BspWatchDogClose(void);
void LEDTurnOn(void);
void LEDTurnOff(void);
void LEDFlash(void);
void MCULED(uint32_t systemStatus);
void ToggleWatchdogNonBlocking(void);
uint32_t FlashBoardLedWhenPowerOn(uint32_t FlashSenonds);
