// Firmware update: the transfer codes of the field protocol (start, packet, half packet, end,
// missing list) and the staging step of the save task that programs the packets into the
// external flash, checks the staged image and leaves the flag for the boot loader.
#pragma once

#include <cstdint>

#include "ProtocolVariant.h"

// The peer's device type: its image is forwarded on the data line, not staged here.
constexpr uint16_t SLAVE_FW_TYPE = variant::kSlaveFwType;

constexpr uint8_t FC_UPDATE_START = 0x64;
constexpr uint8_t FC_UPDATE_PACKET = 0x65;
constexpr uint8_t FC_UPDATE_END = 0x66;
constexpr uint8_t FC_UPDATE_MISSING = 0x67;
constexpr uint8_t FC_UPDATE_HALF_PACKET = 0x6A;

// External-flash layout of a staged image.
constexpr uint32_t IAP_FLAG_SECTOR_ADDR = 0x03CFF000u;
constexpr uint32_t IAP_FLAG_ADDR = 0x03CFFFFAu;  // AA BB, then the length, little-endian
// CRC-32 (reflected 0xEDB88320, initial and final 0xFFFFFFFF) of the image's bytes,
// little-endian, programmed before the flag record so that a flag always finds it.
constexpr uint32_t IAP_CRC_ADDR = 0x03CFFFF4u;
constexpr uint32_t IAP_COMBOXStartAddress = 0x03D00000u;
constexpr uint32_t IAP_TRACKERStartAddress = 0x03E00000u;
constexpr uint32_t UPDATE_PACKET_SIZE = 256;
// The application area the boot loader installs an image staged in external flash into:
// sectors 2 to 6. An image is never larger than that.
constexpr uint32_t IAP_APPLICATION_ADDR = 0x08008000u;
constexpr uint32_t IAP_EXTERNAL_APPLICATION_END = 0x08060000u;
constexpr uint32_t IAP_EXTERNAL_MAX_BYTES = IAP_EXTERNAL_APPLICATION_END - IAP_APPLICATION_ADDR;
static_assert(IAP_EXTERNAL_MAX_BYTES / UPDATE_PACKET_SIZE == 1408);

// The biaxial-reflection build stages in internal flash, in sectors 6 and 7 only: its event log
// lives in sectors 10 and 11 and must survive an update, and an update must not depend on what
// the log has written. The image may fill sector 6 and most of sector 7 but no more than that
// build's application area (sectors 2 to 5), which the boot loader copies it into. The flag
// record sits in the top 4 KB of sector 7, at the offset the record has in its sector elsewhere:
// the marker 0xAAAA, then the image size as halfwords + 10 (32-bit, little-endian), then the
// CRC-32 of the image; marker programmed last.
constexpr uint32_t IAP_INTERNAL_STAGING_ADDR = 0x08040000u;  // sector 6
constexpr uint16_t IAP_INTERNAL_STAGING_FIRST_SECTOR = 6;
constexpr uint16_t IAP_INTERNAL_STAGING_LAST_SECTOR = 7;
constexpr uint32_t IAP_INTERNAL_APPLICATION_END = 0x08040000u;
constexpr uint32_t IAP_INTERNAL_MAX_BYTES = IAP_INTERNAL_APPLICATION_END - IAP_APPLICATION_ADDR;
constexpr uint32_t IAP_INTERNAL_FLAG_ADDR = 0x0807F000u;
constexpr uint32_t IAP_INTERNAL_SIZE_ADDR = IAP_INTERNAL_FLAG_ADDR + 2;
constexpr uint32_t IAP_INTERNAL_CRC_ADDR = IAP_INTERNAL_FLAG_ADDR + 8;
constexpr uint16_t IAP_INTERNAL_FLAG_MARKER = 0xAAAA;
constexpr uint32_t IAP_INTERNAL_SIZE_OFFSET = 10;
static_assert(IAP_INTERNAL_STAGING_ADDR + IAP_INTERNAL_MAX_BYTES <= IAP_INTERNAL_FLAG_ADDR,
              "the largest staged image stays below the flag record");
constexpr uint32_t UPDATE_TIMEOUT_PASSES = 75000;

// Handles one of the update codes (frame of n bytes, CRC included); returns the reply length
// (without CRC) placed in reply, 0 for no reply.
uint16_t UpdateFrame(uint8_t own_address, const uint8_t* req, uint16_t n, uint8_t* reply);

// One staging step of the save task; status is WorkMode.SystemStatus.
void SystemUpdate(uint32_t* status);
void EraseNewSystemFlashExt(void);
void WriteNewSystemToFlashExt(const uint8_t* data, uint16_t pack_number);
void WriteIAPFlagToFlashExt(uint32_t total_bytes);
// The same in internal flash (the biaxial-reflection build): erases one staging sector (6 or 7,
// nothing else); programs 128 halfwords at the packet's place; programs the flag record of an
// image of `packets` packets with its CRC-32, marker last, and reads it back (true when it
// took).
void EraseNewSystemFlashInt(uint16_t sector);
void WriteNewSystemToFlashInt(const uint8_t* data, uint16_t pack_number);
bool WriteIAPFlagToFlashInt(uint16_t packets, uint32_t crc);

// CRC-32 as the staged image carries it, continued from `crc` (start with 0).
uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, uint32_t n);

// Forgets the transfer (tests; start-up zeroes it anyway).
void UpdateReset(void);
