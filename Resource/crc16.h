// Modbus CRC-16 of the field protocol and of the sensor frames: initial value 0xFFFF, reflected
// polynomial 0xA001, no final inversion. The CRC follows a frame low byte first, so the CRC of
// a frame taken together with its CRC is 0.
#pragma once

#include <cstdint>

uint16_t CRC16_Byte(const uint8_t* buf, uint16_t num_of_bytes);
