// Event log.
#pragma once

// Start-up: recover the log sectors and record the start.
void Log_Init(void);
