// Relay to other controllers over the field link (port 0): polling a list of targets for a
// block of registers and passing their answers back, or sending one frame of the master's on.
#pragma once

#include <cstdint>

constexpr uint8_t RELAY_MAX_TARGETS = 50;  // capacity of blind_postion_ids
#define RELAY_CMD 0x70
#define RELAY_ANSWER_CMD 0x71

// Values of relay_request_flag.
#define RELAY_IDLE 0
#define RELAY_POLLING 1
#define RELAY_SEND_ON 2

extern uint8_t relay_request_flag;
extern uint8_t relay_send_PDUs;
extern uint8_t relay_start2stop_register[4];
extern uint8_t blind_postion_totals;
extern uint8_t blind_postion_ids[RELAY_MAX_TARGETS];
extern uint8_t relay_serial_no;
extern uint8_t relay_broadcast_times;

// Stores a relay command received on port 0 for the relay steps of later cycles.
void RelayAnalysis(uint8_t* relay_requested, uint8_t* retried_relay2send_times,
                   uint16_t num_of_bytes, uint8_t* relay_temp_read_buffer,
                   const uint8_t* read_buffer);
// One relay step; `num_of_bytes` is the stored command's length. Returns 0.
uint8_t RelayCollect(uint8_t* retried_relay2send_times, uint8_t* relay_temp_read_buffer,
                     uint8_t* send_buffer, uint16_t num_of_bytes);

// Clears the relay after it has ended (link task timers).
void RelayClear(void);
