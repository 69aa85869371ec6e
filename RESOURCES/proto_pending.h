// Temporary declarations of state that the frame handler and the register map share with
// modules not merged yet: the relay globals of the link task, the angle-correction flags of the
// encoder handling, and the motion state shown by register 97. Each item
// moves to (or is replaced by the include of) its owner's header when that module lands; the
// definitions in proto_pending.cpp go with it.
#pragma once

#include <cstdint>

// Relay to other controllers (link task).
constexpr uint8_t RELAY_MAX_TARGETS = 50;  // capacity of blind_postion_ids
extern uint8_t relay_request_flag;  // 0 idle or answered, 1 polling a target list, 2 sending on
extern uint8_t relay_send_PDUs;
extern uint8_t relay_start2stop_register[4];
extern uint8_t blind_postion_totals;
extern uint8_t blind_postion_ids[RELAY_MAX_TARGETS];
extern uint8_t relay_serial_no;  // targets asked so far

// One-shot requests to re-zero the axis angles (encoder handling).
struct AngleCorrection_t {
    int32_t EVL_Angle_Correction_Flag;
    int32_t Azimuth_Angle_Correction_Flag;
};
extern AngleCorrection_t AngleCorrection;

// Motion state shown to the master (work-mode manager).
extern uint8_t ShowState;
