// Temporary definitions; see proto_pending.h.
#include "proto_pending.h"

uint8_t relay_request_flag;
uint8_t relay_send_PDUs;
uint8_t relay_start2stop_register[4];
uint8_t blind_postion_totals;
uint8_t blind_postion_ids[RELAY_MAX_TARGETS];
uint8_t relay_serial_no;

AngleCorrection_t AngleCorrection;

uint8_t ShowState;
