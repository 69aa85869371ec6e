/*
 * Folds each byte into the low end, then shifts eight times, XOR-ing 0xA001 whenever a 1 bit drops
 * out.
 */
#include "crc16.h"

uint16_t CRC16_Byte(const uint8_t* buf, uint16_t num_of_bytes) {
    uint16_t crc = 0xFFFF;
    for (uint16_t i = 0; i < num_of_bytes; ++i) {
        crc ^= buf[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<uint16_t>(crc >> 1);
        }
    }
    // With num_of_bytes 0 the loop never runs and 0xFFFF comes back.
    return crc;
}
