// Temporary declarations of state that the frame handler and the register map share with
// modules not merged yet: the relay globals of the link task, the angle-correction flags of the
// encoder handling, and the motion state shown by register 97. Each item
// moves to (or is replaced by the include of) its owner's header when that module lands; the
// definitions in proto_pending.cpp go with it.
#pragma once

#include <cstdint>

// Relay to other controllers (link task).
#include "Relay.h"

// One-shot requests to re-zero the axis angles (encoder handling).
struct AngleCorrection_t {
    int32_t EVL_Angle_Correction_Flag;
    int32_t Azimuth_Angle_Correction_Flag;
};
extern AngleCorrection_t AngleCorrection;

// Motion state shown to the master (work-mode manager).
extern uint8_t ShowState;
