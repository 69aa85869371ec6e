// Internal-flash parameter store: the configuration record and the work-mode record, each in
// a sector of its own used as an append-only ring of slots. Every save writes the whole record
// into the next free slot and marks the slot valid last; the newest valid slot wins on load.
#pragma once

#include <cstdint>

#include "GlobalDefine.h"

// Flash map of the stored records.
constexpr uint32_t CONFIG_PARA_SECTOR_ADDR = 0x08060000u;  // sector 7
constexpr uint32_t WORK_MODE_SECTOR_ADDR = 0x08080000u;    // sector 8
constexpr uint32_t PARA_SECTOR_SIZE = 0x20000u;
constexpr uint16_t CONFIG_PARA_SLOT_MARKER = 0xA4A4;
constexpr uint16_t WORK_MODE_SLOT_MARKER = 0xA3A3;
constexpr uint16_t SLOT_MARKER_FREE = 0xFFFF;
// The biaxial-reflection build keeps one configuration image in sector 8 and appends the
// work-mode value in 8-byte entries through sector 9.
constexpr uint32_t REFLECTION_CONFIG_ADDR = 0x08080000u;
constexpr uint32_t REFLECTION_WORK_MODE_ADDR = 0x080A0000u;
constexpr uint16_t REFLECTION_MARKER = 0xAAAA;
constexpr uint32_t REFLECTION_WORK_MODE_ENTRY_SIZE = 8;

// Slot i of a ring for a record of `halfwords` halfwords starts at base + i * slot size.
constexpr uint32_t ParaSlotSize(uint16_t halfwords) {
    return 2u * halfwords + 2u;
}
constexpr uint32_t ParaSlotCount(uint16_t halfwords) {
    return PARA_SECTOR_SIZE / ParaSlotSize(halfwords);
}

// Results of the saves.
constexpr int PARA_SAVE_OK = 0;
constexpr int PARA_SAVE_ERASE_FAILED = -1;
constexpr int PARA_SAVE_DATA_FAILED = -2;
constexpr int PARA_SAVE_MARKER_FAILED = -3;

// Load the newest stored record into `data` (`halfwords` halfwords): 0 loaded, -1 none stored
// (`data` untouched).
int ReadConfigParaFromFlash(uint16_t* data, uint16_t halfwords);
int ReadWorkModeFromFlash(uint16_t* data, uint16_t halfwords);

// Append `data` to the ring: 0 written, -1 the sector erase failed, -2 programming a data
// halfword failed, -3 programming the marker failed. The flash is locked again and its data
// cache on in every case. Runs with interrupts off throughout, erase included.
int WriteConfigParaToFlash(const uint16_t* data, uint16_t halfwords);
int WriteWorkModeToFlash(const uint16_t* data, uint16_t halfwords);

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
// Information about the firmware that ran before this one, two words: 0 found, -1 none. This
// build keeps none, so the scan always reports none and gives 0 for both words.
int ScanPreFirmwareInfo(uint32_t* info1, uint32_t* info2);
#endif
