// Relay to other controllers over the field link (port 0): polling a list of targets for a
// block of registers and passing their answers back, or sending one frame of the master's on.
#pragma once

#include <cstdint>

#include "ModbusFrameHAL.h"

constexpr uint8_t RELAY_MAX_TARGETS = 50;  // capacity of blind_postion_ids
#define RELAY_CMD 0x70
#define RELAY_ANSWER_CMD 0x71

// Link cycles between relay steps, and idle cycles before a finished relay is cleared.
#define RELAY_STEP_CYCLES 50
#define RELAY_CLEAR_CYCLES 100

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

// The link task's relay state: steps requested, retries left, and the cycle counters of the
// step interval and of the clearing after the last step.
extern uint8_t relay_requested, retried_relay2send_times;
extern uint16_t relay_receive_timeout, relay_last_receive_timeout;
extern uint8_t relay_temp_read_buffer[COM_BUFFER_SIZE];

// A relay command received on port 0 for the own address or broadcast: stored for the steps.
void RelayTake(const uint8_t* frame, uint16_t n);
// Once per link cycle: a step when one is requested and the field line is free (replies are
// built in send_buffer), then the step and clearing timers.
void RelayStep(bool line_free, uint8_t* send_buffer);
