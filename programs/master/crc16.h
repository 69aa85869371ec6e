// The Modbus CRC-16 of the host's programs and models (initial 0xFFFF, reflected polynomial
// 0xA001), sent low byte first; over a whole frame with its CRC it comes out 0. Header-only and
// free of everything else, so that the models of the lines (sim/) can share it with the masters
// without linking them; the firmware keeps its own, and a test holds the two to the same frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace master {

constexpr uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}
constexpr uint16_t crc16(const uint8_t* bytes, size_t n) {
    return crc16(std::span<const uint8_t>(bytes, n));
}

}  // namespace master
