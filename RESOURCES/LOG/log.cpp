// Placeholder: the event log is not wired yet, so opening it does nothing.
#include "log.h"

void Log_Init(void) {}
