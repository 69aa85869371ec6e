// Status LED and external watchdog pulse.
#include "bsp_led.h"

#include "delay.h"
#include "platform.h"

uint8_t led_state = 0;
uint8_t SysLED_Timer = 0;
uint8_t watchdog_state = 0;
uint32_t watchdog_timer = 0;

void BspLedWatchDog_Init(void) {
    platform_gpio_clock_enable(GPIO_G);
    platform_gpio_config_output(GPIO_G, 6);
    platform_gpio_config_output(WDG_PULSE_PORT, WDG_PULSE_PIN);
}

void BspSysLedOpen(void) {
    platform_gpio_write(GPIO_G, 6, true);
}
void BspSysLedClose(void) {
    platform_gpio_write(GPIO_G, 6, false);
}
void BspWatchDogOpen(void) {
    platform_gpio_write(WDG_PULSE_PORT, WDG_PULSE_PIN, true);
}
void BspWatchDogClose(void) {
    platform_gpio_write(WDG_PULSE_PORT, WDG_PULSE_PIN, false);
}

void LEDTurnOn(void) {
    led_state = 1;
    BspSysLedOpen();
}

void LEDTurnOff(void) {
    led_state = 0;
    BspSysLedClose();
}

void LEDFlash(void) {
    if (led_state)
        LEDTurnOff();
    else
        LEDTurnOn();
}

void MCULED(uint32_t systemStatus) {
    SysLED_Timer++;
    switch (systemStatus) {
        case 0:  // normal: changes every 350 ms
            if (SysLED_Timer >= 7) {
                SysLED_Timer = 0;
                LEDFlash();
            }
            break;
        case 1:  // update erase requested
            LEDTurnOn();
            break;
        case 2:  // receiving update packets: changes every 150 ms
            if (SysLED_Timer >= 3) {
                SysLED_Timer = 0;
                LEDFlash();
            }
            break;
        default:
            LEDTurnOff();
            break;
    }
}

// Three timer interrupts low, three high: a 600 us square wave while the 10 kHz interrupt runs.
void ToggleWatchdogNonBlocking(void) {
    switch (watchdog_state) {
        case 0:
            BspWatchDogClose();
            watchdog_state = 1;
            break;
        case 1:
            if (++watchdog_timer >= 2) {
                watchdog_timer = 0;
                watchdog_state = 2;
            }
            break;
        case 2:
            BspWatchDogOpen();
            watchdog_state = 3;
            break;
        default:
            if (++watchdog_timer >= 2) {
                watchdog_timer = 0;
                watchdog_state = 0;
            }
            break;
    }
}

uint32_t FlashBoardLedWhenPowerOn(uint32_t FlashSenonds) {
    // The kernel is not running yet: only these edges feed the external watchdog.
    for (uint32_t i = 0; i < FlashSenonds * 10; ++i) {
        BspSysLedClose();
        BspWatchDogClose();
        delay_ms(50);
        BspSysLedOpen();
        BspWatchDogOpen();
        delay_ms(50);
    }
    return FlashSenonds * 5;
}
