// Frame handler of the field register protocol: takes one received frame (its CRC already
// checked by the port layer), carries it out and builds the reply in the caller's buffer.
// Requests that are refused, malformed or unsupported get no reply at all.
#pragma once

#include <cstdint>

// Size of every port's receive and reply buffer.
constexpr uint16_t PROTOCOL_BUFFER_SIZE = 300;
// A read reply carries its byte count in 8 bits: at most 127 registers in one reply.
constexpr uint16_t PROTOCOL_MAX_READ_REGISTERS = 127;

// Register handler: R_or_RW = 0 stores the register's value in *value (preset to 0 by the
// caller); 1 applies *value, or ignores it when it is out of range; anything else does nothing.
typedef void (*RegisterHandler)(unsigned char R_or_RW, unsigned short* value);

// The handler tables, filled once by ProtocolInit.
extern RegisterHandler* Velap;   // registers 0..499
extern RegisterHandler* VelaLp;  // registers 10000..10009
extern RegisterHandler* VelaQp;  // reached by no request
extern RegisterHandler* HWp;     // registers 40000..40025: none in this controller

void ProtocolInit(void);

// Handles one frame of read_num_of_bytes bytes (CRC included) and returns the length of the
// reply placed at the start of send_buffer (PROTOCOL_BUFFER_SIZE bytes), without CRC; 0 means
// nothing is to be sent.
uint16_t ProtocolAnalysis(const uint8_t* read_buffer, uint8_t* send_buffer,
                          uint16_t read_num_of_bytes);

// 1 when start_register or stop_register is a protected register (writable only by the
// privileged writes), else 0. Registers between the two are not examined.
uint8_t CheckWhetherWriteBatteryThreshold(uint16_t start_register, uint16_t stop_register);

// 1 when RegisterNum >= 1 and a valid CRC follows the RegisterNum register numbers of an 0xA3
// request (at offset 4 + 2 * RegisterNum), else 0. The caller makes sure the frame holds those
// bytes.
uint8_t Check_A3_Cmd_RegLength_OK(const uint8_t* read_buffer, uint16_t RegisterNum);
