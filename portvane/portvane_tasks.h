// The two tasks of the communication board: the LED task, whose pin toggling also keeps the
// external watchdog content, and the link task, which serves the register protocol on the field
// link (port 0) and the service line (port 2) and runs the line test.
#pragma once

#include <cstdint>

#define PORTVANE_START_TASK_PRIO 29
#define PORTVANE_LINK_TASK_PRIO 9
#define PORTVANE_LED_TASK_PRIO 31
#define PORTVANE_START_STK_SIZE 128
#define PORTVANE_LINK_STK_SIZE 512
#define PORTVANE_LED_STK_SIZE 512

// Ticks of each LED (and watchdog pulse) level.
#define PORTVANE_LED_HALF_PERIOD 100
// Idle polls a radio parameter read waits for the module's answer.
#define PORTVANE_MODULE_READ_TIMEOUT 5
// A requested parameter read goes out in the third cycle after the request.
#define PORTVANE_MODULE_READ_DELAY 2

void SysLedHardwareWatchDogTask(void* p_arg);
void ModbusOverLoRaTask(void* p_arg);

// The link task's start (ports, protocol tables) and one cycle without its final delay.
void PortvaneLinkStart(void);
void PortvaneLinkCycle(void);
