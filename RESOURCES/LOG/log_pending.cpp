// Temporary: records are dropped until the event log lands.
#include "log.h"

void Log_AddWorkModeChange(int32_t, int32_t, uint16_t) {}
void Log_AddSysInterEvent(uint16_t, int32_t, int32_t, int32_t) {}
