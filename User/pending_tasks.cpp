// Task bodies whose modules have not landed yet: each only keeps its period. A module that
// brings the real body deletes its line here.
#include "app_tasks.h"
#include "platform.h"

#define PENDING_TASK(name, period)  \
    void name(void*) {              \
        for (;;) OSTimeDly(period); \
    }

PENDING_TASK(MotorProtectionTask, 50)
PENDING_TASK(MotorAngleControlTask, 50)
