// Temporary declarations of state that the frame handler and the register map share with
// modules not merged yet: the relay globals of the link task, the angle-correction flags of the
// encoder handling, the motion state shown by register 97 and the work-mode codes. Each item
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

// Work-mode codes (work-mode manager).
#define STOP_MODE 0x00
#define MANUAL_MODE 0x10
#define MANUAL_WEST_MODE 0x14
#define MANUAL_ANTICLKWISE_MODE 0x15
#define MANUAL_NORTH_MODE 0x16
#define MANUAL_VERTICAL_MODE 0x17
#define MANUAL_EAST_MODE 0x18
#define MANUAL_CLKWISE_MODE 0x19
#define MANUAL_SOUTH_MODE 0x1A
#define MANUAL_HORIZONTOL_MODE 0x1B
#define AUTO_MODE 0x20
#define AUTO_RAIN_MODE 0x21
#define AUTO_SNOW_MODE 0x22
#define AUTO_FLOOD_MODE 0x23
#define AUTO_WIND_MODE 0x24
#define AUTO_BATSOCLOW_MODE 0x25
#define AUTO_AI_MODE 0x28
#define MAINTENANCE_MODE 0x40
#define CLEAN_MODE 0x60
#define HAIL_MODE 0x70
#define ANGLE_CALIBRATION_MODE 0x80
#define EMERGENCY_AVOID_MODE 0x90
#define RESET_MODE 0xFF
#define KEEP_MODE 0xFE
