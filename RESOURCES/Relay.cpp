// Relay to other controllers. The command is stored when it arrives and parsed again at every
// relay step; each step asks one target, and the relay ends once every target of the list has
// been asked (or a frame has been sent on once).
#include "Relay.h"

#include <cstring>

#include "ModbusFrameHAL.h"
#include "ProtocolAnalysis.h"

uint8_t relay_request_flag = 0;
uint8_t relay_send_PDUs = 0;
uint8_t relay_start2stop_register[4] = {};
uint8_t blind_postion_totals = 0;
uint8_t blind_postion_ids[RELAY_MAX_TARGETS] = {};
uint8_t relay_serial_no = 0;
uint8_t relay_broadcast_times = 0;

uint8_t relay_requested = 0, retried_relay2send_times = 0;
uint16_t relay_receive_timeout = 0, relay_last_receive_timeout = 0;
uint8_t relay_temp_read_buffer[COM_BUFFER_SIZE];

namespace {
// Length of the stored relay command: later frames must not change what the steps parse.
uint16_t relay_num_of_bytes = 0;
}  // namespace

void RelayTake(const uint8_t* frame, uint16_t n) {
    relay_last_receive_timeout = 0;
    relay_num_of_bytes = n;
    RelayAnalysis(&relay_requested, &retried_relay2send_times, n, relay_temp_read_buffer, frame);
}

void RelayStep(bool line_free, uint8_t* send_buffer) {
    if (relay_requested && line_free)
        relay_requested = RelayCollect(&retried_relay2send_times, relay_temp_read_buffer,
                                       send_buffer, relay_num_of_bytes);
    if (retried_relay2send_times > 0) {
        if (relay_receive_timeout >= RELAY_STEP_CYCLES) {
            relay_receive_timeout = 0;
            relay_requested = retried_relay2send_times;
        } else {
            ++relay_receive_timeout;
        }
    } else {
        if (relay_last_receive_timeout++ > RELAY_CLEAR_CYCLES) {
            RelayClear();
            relay_last_receive_timeout = 0;
        }
    }
}

void RelayAnalysis(uint8_t* relay_requested, uint8_t* retried_relay2send_times,
                   uint16_t num_of_bytes, uint8_t* relay_temp_read_buffer,
                   const uint8_t* read_buffer) {
    ++*relay_requested;
    *retried_relay2send_times = 1;
    relay_request_flag = RELAY_IDLE;
    blind_postion_totals = 0;
    relay_serial_no = 0;
    if (num_of_bytes > COM_BUFFER_SIZE) num_of_bytes = COM_BUFFER_SIZE;
    std::memcpy(relay_temp_read_buffer, read_buffer, num_of_bytes);
}

uint8_t RelayCollect(uint8_t* retried_relay2send_times, uint8_t* relay_temp_read_buffer,
                     uint8_t* send_buffer, uint16_t num_of_bytes) {
    uint16_t n = ProtocolAnalysis(relay_temp_read_buffer, send_buffer, num_of_bytes);
    if (relay_request_flag == RELAY_POLLING && blind_postion_totals == 0) {
        *retried_relay2send_times = 0;  // an empty list: nobody to ask
    } else if (relay_request_flag == RELAY_POLLING) {
        if (relay_send_PDUs > 0) {
            if (relay_serial_no < blind_postion_totals) {
                uint8_t request[6] = {
                    blind_postion_ids[relay_serial_no], 0x03,
                    relay_start2stop_register[0],       relay_start2stop_register[1],
                    relay_start2stop_register[2],       relay_start2stop_register[3]};
                ModbusSend(LORA_PORT, sizeof request, request);
                ++relay_serial_no;
            }
            // Every target has been asked once: the pass, and with it the relay, is over.
            if (relay_serial_no >= blind_postion_totals && *retried_relay2send_times > 0) {
                relay_send_PDUs = 0;
                --*retried_relay2send_times;
            }
        }
    } else if (relay_request_flag == RELAY_SEND_ON) {
        if (relay_send_PDUs > 0) {
            ModbusSend(LORA_PORT, n, send_buffer);
            ++relay_broadcast_times;
            if (relay_broadcast_times != 0 && *retried_relay2send_times > 0) {
                --*retried_relay2send_times;
                relay_broadcast_times = 0;
            }
        }
    } else {
        // The stored command was refused: there is nothing to relay.
        *retried_relay2send_times = 0;
    }
    return 0;
}

void RelayClear(void) {
    relay_request_flag = RELAY_IDLE;
    std::memset(
        blind_postion_ids, 0,
        blind_postion_totals <= RELAY_MAX_TARGETS ? blind_postion_totals : RELAY_MAX_TARGETS);
    blind_postion_totals = 0;
    relay_serial_no = 0;
}
