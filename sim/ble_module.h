// The Bluetooth Low Energy module on USART2 (115200 bit/s). After a reset (pin PG12 low, then
// high) it takes AT commands; once told peripheral role, advertising and transparent mode and
// then "AT+EXIT", it bridges the board's port to the phone side. "+++" returns it to commands;
// "AT+MAC?" is answered in either mode with "+OK=" and its six address bytes.
#pragma once

#include <cstdint>

#include "platform/host/uart.h"

namespace host {

struct BleModuleState {
    uint8_t transparent;
    uint8_t role;  // 0 peripheral
    uint8_t advertising;
    uint8_t tranmd;
    uint8_t address[6];
    uint32_t commands;      // AT commands taken
    uint32_t resets;        // hardware resets seen
    char last_command[16];  // the last AT command, for tests
};
BleModuleState& ble_module_state();

constexpr uint32_t BLE_BAUD = 115200;
constexpr uint64_t BLE_FRAME_GAP_US = 2000;
constexpr uint64_t BLE_ANSWER_DELAY_US = 10000;
// The module's address (sent most significant byte last, as the module reports it).
constexpr uint8_t BLE_DEFAULT_ADDRESS[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

// Puts the module on USART2 for this boot; what it bridges goes to `to_phone`.
void ble_module_attach(LineSink to_phone, void* ctx);
// Bytes from the phone side, bridged to the board while the module is transparent.
void ble_module_from_phone(const uint8_t* data, uint32_t n);

}  // namespace host
