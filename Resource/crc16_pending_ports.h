// Modbus CRC-16 (initial 0xFFFF, reflected polynomial 0xA001, no final inversion), sent low
// byte first.
#pragma once

#include <cstdint>

uint16_t CRC16_Byte(const uint8_t* buf, uint16_t num_of_bytes);
