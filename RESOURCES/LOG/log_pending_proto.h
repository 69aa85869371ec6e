// Temporary stand-in for the event-log interface that the register map calls, until the log
// module is merged: the same names and signatures. The stand-in keeps the last calls in a small
// trace instead of writing entries to flash. Delete this file and its .cpp when the log lands
// and include "log.h" and "log_new.h" instead.
#pragma once

#include <cstdint>

constexpr uint16_t LOG_WORK_MODE_RCV = 1;  // work mode written by the master

void Log_AddWorkModeChange(int32_t newMode, int32_t oldMode, uint16_t type);
void Log_AddParamChange(int32_t addr, int32_t newValue, int32_t oldValue);
int Log_ReadToBuf(uint16_t addr);

struct LogInfoDef {
    uint16_t TxBuffer[80];  // ten entries read out for the master
};
extern LogInfoDef LogInfo;

// Calls seen by the stand-in: kind 2 = work-mode record, 3 = parameter record, 9 = log read.
struct LogPendingCall {
    uint16_t kind;
    int32_t a;
    int32_t b;
    int32_t c;
};
struct LogPendingTrace {
    uint16_t count;  // calls made; the first 64 are kept
    LogPendingCall calls[64];
};
extern LogPendingTrace log_pending_trace;
