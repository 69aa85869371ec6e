// Status LED (PG6) and the pulse line of the external watchdog (PG7).
#pragma once

#include <cstdint>

#include "platform.h"
#include "platform_flash.h"

// The external watchdog's pulse line.
constexpr GpioPort WDG_PULSE_PORT = GPIO_G;
constexpr uint8_t WDG_PULSE_PIN = 7;

// The pulse a flash erase keeps on the watchdog line. An erase stalls the processor, and the
// timer interrupt that feeds the watchdog with it, for up to 2 s, longer than the fastest
// watchdogs wait; so the erase turns the line over itself, at the start-up blink's rhythm (50 ms
// at each level).
constexpr PlatformFlashBusyPulse WATCHDOG_ERASE_PULSE{WDG_PULSE_PORT, WDG_PULSE_PIN, 50000};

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
