// Temporary definitions; see proto_pending.h.
#include "proto_pending.h"

AngleCorrection_t AngleCorrection;

uint8_t ShowState;
