// Event log.
#pragma once

// Start-up: recover the log sectors and record the start.
void Log_Init(void);

#include <cstdint>

// Who changed the work mode.
enum _LOG_WORK_MODE_TYPE_E : uint16_t {
    LOG_WORK_MODE_RCV = 1,  // written by the master
    LOG_WORK_MODE_SW = 2,   // switched by the controller
};
// Internal events raised here.
enum _LOG_INTER_EVENT_E : uint16_t {
    LOG_EVT_ELV_AZ_ANGLE_CHANGE = 29,
};
void Log_AddWorkModeChange(int32_t newMode, int32_t oldMode, uint16_t type);
void Log_AddSysInterEvent(uint16_t event, int32_t p1, int32_t p2, int32_t p3);
