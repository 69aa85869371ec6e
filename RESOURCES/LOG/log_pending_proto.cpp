// Temporary stand-in for the event log; see log_pending_proto.h.
#include "log_pending_proto.h"

// Records each event-log call as a kind and three values in a trace, instead of writing flash.
// Only the first 64 calls are stored, and the count saturates at 0xFFFF.
LogInfoDef LogInfo;
LogPendingTrace log_pending_trace;

static void Trace(uint16_t kind, int32_t a, int32_t b, int32_t c) {
    if (log_pending_trace.count < 64)
        log_pending_trace.calls[log_pending_trace.count] = {kind, a, b, c};
    // The count still rises once the 64 slots are full, so count minus 64 tells how many calls
    // went unstored.
    if (log_pending_trace.count < 0xFFFF) ++log_pending_trace.count;
}

void Log_AddWorkModeChange(int32_t newMode, int32_t oldMode, uint16_t type) {
    Trace(2, newMode, oldMode, type);
}

void Log_AddParamChange(int32_t addr, int32_t newValue, int32_t oldValue) {
    if (newValue == oldValue) return;  // an unchanged value makes no record
    Trace(3, addr, newValue, oldValue);
}

int Log_ReadToBuf(uint16_t addr) {
    Trace(9, addr, 0, 0);
    return 2;
}
