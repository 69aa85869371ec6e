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
// Rescue ring in sector 11 (main and tube-sensor builds): before a full ring is erased, the
// record being saved is appended here, so that a reset between the erase and the new slot's
// marker still finds it. Each slot holds one record of either kind: marker, halfword count,
// record image. Once the record is safe in its own ring again the marker is programmed down to
// its retired form (bit 7 of each byte cleared), which keeps the kind but is never loaded.
constexpr uint32_t RESCUE_SECTOR_ADDR = 0x080E0000u;  // sector 11
constexpr uint32_t RESCUE_SLOT_SIZE = 320;
constexpr uint16_t RESCUE_SLOT_DATA_HALFWORDS = (RESCUE_SLOT_SIZE - 4) / 2;
constexpr uint32_t RESCUE_SLOT_COUNT = PARA_SECTOR_SIZE / RESCUE_SLOT_SIZE;
constexpr uint16_t CONFIG_PARA_RESCUE_MARKER = 0xB4B4;
constexpr uint16_t WORK_MODE_RESCUE_MARKER = 0xB3B3;
constexpr uint16_t RescueRetired(uint16_t marker) {
    return static_cast<uint16_t>(marker & 0x7F7F);
}
static_assert(CONFIG_PARA_HALFWORDS <= RESCUE_SLOT_DATA_HALFWORDS);
static_assert(WORK_MODE_HALFWORDS <= RESCUE_SLOT_DATA_HALFWORDS);
static_assert(RESCUE_SLOT_COUNT == 409);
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
// (`data` untouched). Main and tube-sensor builds: when the record's own ring holds no valid
// slot, a live rescue record of its kind is loaded instead.
int ReadConfigParaFromFlash(uint16_t* data, uint16_t halfwords);
int ReadWorkModeFromFlash(uint16_t* data, uint16_t halfwords);

// Append `data` to the ring: 0 written, -1 the sector erase failed, -2 programming a data
// halfword failed, -3 programming the marker failed. The flash is locked again and its data
// cache on in every case. Runs with interrupts off throughout, erase included. Main and
// tube-sensor builds: a save into a full ring first appends the record to the rescue ring
// (erasing that first when it is full; best effort, a failure there does not stop the save),
// and the watchdog line gets an edge before each sector erase so that two erases in one save
// stay within its time-out.
int WriteConfigParaToFlash(const uint16_t* data, uint16_t halfwords);
int WriteWorkModeToFlash(const uint16_t* data, uint16_t halfwords);

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
// Information about the firmware that ran before this one, two words: 0 found, -1 none. This
// build keeps none, so the scan always reports none and gives 0 for both words.
int ScanPreFirmwareInfo(uint32_t* info1, uint32_t* info2);
#endif
