// Internal-event records of the link task until the event log lands: the names the log will
// give them, and a short in-memory trail of the records raised.
#pragma once

#include <cstdint>

#ifndef LOG_EVT_NOCOMM
#define LOG_EVT_NOCOMM 3
#define LOG_EVT_LORA_NOCOMM 24
#define LOG_EVT_OTHER_MODE_NOCOMM 25
#define LOG_EVT_AUTO_MODE_NIGHT_NOCOMM 26
#endif

void Log_AddSysInterEvent(uint16_t event, int32_t p1, int32_t p2, int32_t p3);

struct LogPendingRecord {
    uint16_t event;
    int32_t p1, p2, p3;
};
// Records raised since start (the last 64 are kept).
uint32_t LogPendingCount(void);
LogPendingRecord LogPendingAt(uint32_t index);
