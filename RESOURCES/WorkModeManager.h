// Work-mode manager: a two-level state machine of handler functions that decides, every 10 ms,
// what the two mirror axes are to do (targets WorkMode.Target / Target2 and Motor[i].MotorEnable)
// from the mode code in GlobalVariable.WorkMode.WorkMode.
#pragma once

#include <cstdint>

// Mode codes (only the low byte of WorkMode.WorkMode is examined; the high nibble is the group).
#define STOP_MODE 0x00
#define MANUAL_MODE 0x10
#define MANUAL_WEST_MODE 0x14
#define MANUAL_ANTICLKWISE_MODE 0x15
#define MANUAL_NORTH_MODE 0x16
#define MANUAL_VERTICAL_MODE 0x17
#define MANUAL_EAST_MODE 0x18
#define MANUAL_CLKWISE_MODE 0x19
#define MANUAL_SOUTH_MODE 0x1A
#define MANUAL_HORIZONTOL_MODE 0x1B
#define AUTO_MODE 0x20
#define AUTO_TRACKER_MODE 0x20
#define AUTO_RAIN_MODE 0x21
#define AUTO_SNOW_MODE 0x22
#define AUTO_FLOOD_MODE 0x23
#define AUTO_WIND_MODE 0x24
#define AUTO_BATSOCLOW_MODE 0x25
#define AUTO_AI_MODE 0x28
#define MAINTENANCE_MODE 0x40
#define CLEAN_MODE 0x60
#define HAIL_MODE 0x70
#define ANGLE_CALIBRATION_MODE 0x80
#define EMERGENCY_AVOID_MODE 0x90
// Written by the master: 0xFF resets the controller and becomes STOP_MODE here; 0xFE asks the
// register map to leave the mode unchanged.
#define RESET_MODE 0xFF
#define KEEP_MODE 0xFE

#define TASK_PERIOD 10  // ms per manager pass

// Motion state shown to the master (register 97); nothing in this system sets it.
extern uint8_t ShowState;

// Task body: WorkModeInit once, then one manager pass every TASK_PERIOD ticks.
void WorkmodeControlTask(void* p_arg);

void WorkModeInit();
void WorkModeMg(uint32_t SystemStatus);

// Dispatchers and the link-loss override.
void IdelMode();
void AutoMode();
void AutoModeSwitch();
void NoCommState();

// Checks run before every automatic sub-mode.
void WindCheck();
void BatSOCLowCheck();

// Automatic sub-modes.
void AutoTrackMode();
void AutoRainMode();
void AutoSnowMode();
void AutoFloodMode();
void AutoWindMode();
void AutoBatSOCLowMode();
void AutoAIMode();

// Protective groups selected by the master.
void HailMode();
void EmerAvoidMode();

// Manual and service groups.
void ManualMode();
void MaintenanceMode();
void CleanMode();
void AngleCalibrationMode();

// Diagnostics: the handlers currently selected at both levels.
using WorkModeHandler = void (*)();
WorkModeHandler WorkModeCurrentGroupHandler();
WorkModeHandler WorkModeCurrentAutoHandler();
