// The LoRa radio module on the field link (USART1, 9600 bit/s): transparent for register
// frames between the board and the air, and answering its own configuration frames. Two
// families: YBT (C0/C1 00 09 frames) and JXYL (AF AF 00 00 AF 80 frames with a sum and CR LF).
#pragma once

#include <cstdint>

#include "platform/host/uart.h"

namespace host {

enum class RadioFamily : uint8_t { kYbt = 0, kJxyl = 1 };

// Survives resets of the board, like the module itself.
struct RadioModuleState {
    uint8_t family;
    uint8_t configured;  // the parameters below hold something the board wrote
    uint8_t ybt[9];      // address H/L, net ID, registers 3 and 4, channel, register 6, key H/L
    uint8_t jxyl[12];    // rate, parity, frequency (3), factor, mode, bandwidth, address H/L,
                         // net ID, power
    uint32_t writes;     // parameter writes taken
    uint32_t reads;      // parameter reads answered
    uint32_t resets;     // reset commands taken
    uint32_t frames_to_air;
    uint32_t frames_from_air;
};
RadioModuleState& radio_module_state();

constexpr uint32_t RADIO_BAUD = 9600;
// Silence on the module's UART that ends a frame, and the module's time to act on a command.
constexpr uint64_t RADIO_FRAME_GAP_US = 5000;
constexpr uint64_t RADIO_ANSWER_DELAY_US = 40000;
constexpr uint64_t RADIO_RESET_BUSY_US = 1000000;

// Puts the module on USART1 for this boot. Frames the module sends over the air go to
// `to_air` (may be null: nobody listens).
void radio_module_attach(RadioFamily family, LineSink to_air, void* ctx);
// A frame heard over the air, passed on to the board.
void radio_module_from_air(const uint8_t* data, uint32_t n);

}  // namespace host
