#include "FlashStorageHAL.h"

#include <cstddef>

#include "GlobalDefine.h"
#include "MotDriver.h"
#include "bsp_led.h"
#include "platform.h"
#include "platform_flash.h"

namespace {

uint16_t ReadHalfword(uint32_t addr) {
    return platform_flash_read_halfword(addr);
}

// Bytes from `base` up to and including the last one in [base, base + bytes) that is not
// erased; 0 when all are. Every load and save skips its sector's erased tail with it, up to
// the whole 128 KB, so it reads eight aligned words a step where it can.
uint32_t UsedLength(uint32_t base, uint32_t bytes) {
    const volatile uint8_t* p = platform_flash_address(base);
    uint32_t n = bytes;
    while (n > 0 && ((base + n) & 3u) != 0) {
        if (p[n - 1] != 0xFF) return n;
        --n;
    }
    while (n >= 32) {
        const volatile uint32_t* w = reinterpret_cast<const volatile uint32_t*>(p + n - 32);
        if ((w[0] & w[1] & w[2] & w[3] & w[4] & w[5] & w[6] & w[7]) != 0xFFFFFFFFu) break;
        n -= 32;
    }
    while (n >= 4 && *reinterpret_cast<const volatile uint32_t*>(p + n - 4) == 0xFFFFFFFFu) n -= 4;
    while (n > 0 && p[n - 1] == 0xFF) --n;
    return n;
}

// Of `count` units of `size` bytes from `base`: how many up to and including the highest one
// that holds anything (slots of a ring, entries of the work-mode log).
uint32_t UsedUnits(uint32_t base, uint32_t size, uint32_t count) {
    return (UsedLength(base, count * size) + size - 1) / size;
}

bool SameAs(uint32_t addr, const uint16_t* data, uint16_t halfwords) {
    for (uint16_t i = 0; i < halfwords; ++i) {
        if (ReadHalfword(addr + 2u * i) != data[i]) return false;
    }
    return true;
}

// The flash controller opened for one save: interrupts off, unlocked, data cache off, flags
// clear. Closing undoes it in reverse on every exit path.
class FlashSession {
  public:
    FlashSession() {
        OS_ENTER_CRITICAL();
        platform_flash_unlock();
        platform_flash_data_cache_disable();
        platform_flash_clear_flags();
    }
    ~FlashSession() {
        platform_flash_data_cache_enable();
        platform_flash_lock();
        // The motor drive's tick stood still for the whole session.
        BEMF_DrivePaused();
        OS_EXIT_CRITICAL();
    }
    FlashSession(const FlashSession&) = delete;
    FlashSession& operator=(const FlashSession&) = delete;

  private:
    OS_CPU_SR cpu_sr = 0;
};

// Interrupts are off for the whole save, so the timer interrupt that normally feeds the external
// watchdog stands still, and an erase stalls the processor for up to 2 s besides: the erase
// pulses the watchdog line itself while it runs.
bool EraseSector(uint32_t base) {
    BEMF_FloatForErase();  // interrupts are off for the whole erase
    return platform_flash_erase_sector(platform_flash_sector_of(base),
                                       PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6,
                                       &WATCHDOG_ERASE_PULSE) == PLATFORM_FLASH_COMPLETE;
}

bool ProgramHalfwords(uint32_t addr, const uint16_t* data, uint16_t halfwords) {
    for (uint16_t i = 0; i < halfwords; ++i) {
        if (platform_flash_program_halfword(addr + 2u * i, data[i]) != PLATFORM_FLASH_COMPLETE)
            return false;
    }
    return true;
}

bool ValidLength(const uint16_t* data, uint16_t halfwords) {
    return data != nullptr && halfwords != 0 && ParaSlotSize(halfwords) <= PARA_SECTOR_SIZE;
}

#if ALGORITHMS != AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION

uint32_t RescueSlotAddr(uint32_t i) {
    return RESCUE_SECTOR_ADDR + i * RESCUE_SLOT_SIZE;
}

// The rescue record of this kind, if the newest one of its kind is still live: a retired one
// means its record reached its own ring, so anything older of the kind is stale too.
int LoadRescue(uint16_t marker, uint16_t* data, uint16_t halfwords) {
    if (halfwords > RESCUE_SLOT_DATA_HALFWORDS) return -1;
    for (uint32_t i = RESCUE_SLOT_COUNT; i-- > 0;) {
        const uint32_t slot = RescueSlotAddr(i);
        const uint16_t m = ReadHalfword(slot);
        if (m == RescueRetired(marker)) return -1;
        if (m != marker) continue;
        if (ReadHalfword(slot + 2u) != halfwords) return -1;
        for (uint16_t h = 0; h < halfwords; ++h) data[h] = ReadHalfword(slot + 4u + 2u * h);
        return 0;
    }
    return -1;
}

int LoadNewestSlot(uint32_t base, uint16_t marker, uint16_t rescue_marker, uint16_t* data,
                   uint16_t halfwords) {
    if (!ValidLength(data, halfwords)) return -1;
    const uint32_t size = ParaSlotSize(halfwords);
    for (uint32_t i = UsedUnits(base, size, ParaSlotCount(halfwords)); i-- > 0;) {
        const uint32_t slot = base + i * size;
        if (ReadHalfword(slot) != marker) continue;
        for (uint16_t h = 0; h < halfwords; ++h) data[h] = ReadHalfword(slot + 2u + 2u * h);
        return 0;
    }
    return LoadRescue(rescue_marker, data, halfwords);
}

// The slot just above the highest one that holds anything. The load takes the highest valid
// slot, so a save must never land below a slot that holds something: an erased slot lower down
// (a damaged or partly erased sector) is not used, or the next start would load the older
// record above the new one. A slot whose marker is free but whose data area is not was cut
// short by a reset during a save: flash cannot be programmed over, so it counts as used like a
// slot with a foreign marker.
bool FindFreeSlot(uint32_t base, uint32_t size, uint32_t count, uint32_t* slot) {
    const uint32_t i = UsedUnits(base, size, count);
    if (i == count) return false;
    *slot = base + i * size;
    return true;
}

// Appends the record about to lose its ring's copy to the rescue ring; the address of its slot,
// or 0 when it could not be stored (the save goes on without it, as it would have without the
// rescue ring). Erasing a full rescue ring is safe here: the full ring still holds its newest
// record. Runs inside the caller's flash session.
uint32_t StoreRescue(uint16_t marker, const uint16_t* data, uint16_t halfwords) {
    if (halfwords > RESCUE_SLOT_DATA_HALFWORDS) return 0;
    uint32_t slot = RESCUE_SECTOR_ADDR;
    if (!FindFreeSlot(RESCUE_SECTOR_ADDR, RESCUE_SLOT_SIZE, RESCUE_SLOT_COUNT, &slot)) {
        if (!EraseSector(RESCUE_SECTOR_ADDR)) return 0;
        slot = RESCUE_SECTOR_ADDR;
    }
    if (platform_flash_program_halfword(slot + 2u, halfwords) != PLATFORM_FLASH_COMPLETE ||
        ReadHalfword(slot + 2u) != halfwords || !ProgramHalfwords(slot + 4u, data, halfwords) ||
        !SameAs(slot + 4u, data, halfwords) ||
        platform_flash_program_halfword(slot, marker) != PLATFORM_FLASH_COMPLETE ||
        ReadHalfword(slot) != marker)
        return 0;
    return slot;
}

int AppendSlot(uint32_t base, uint16_t marker, uint16_t rescue_marker, const uint16_t* data,
               uint16_t halfwords) {
    if (!ValidLength(data, halfwords)) return PARA_SAVE_DATA_FAILED;
    const uint32_t size = ParaSlotSize(halfwords);
    uint32_t slot = base;
    const bool found = FindFreeSlot(base, size, ParaSlotCount(halfwords), &slot);

    FlashSession session;
    uint32_t rescue = 0;
    if (!found) {
        rescue = StoreRescue(rescue_marker, data, halfwords);
        // A failed rescue write leaves its error flag pending, which would refuse the erase.
        if (rescue == 0) platform_flash_clear_flags();
        if (!EraseSector(base)) return PARA_SAVE_ERASE_FAILED;
        slot = base;
    }
    // A cell that did not take its value must never be validated by the marker.
    if (!ProgramHalfwords(slot + 2u, data, halfwords) || !SameAs(slot + 2u, data, halfwords))
        return PARA_SAVE_DATA_FAILED;
    if (platform_flash_program_halfword(slot, marker) != PLATFORM_FLASH_COMPLETE)
        return PARA_SAVE_MARKER_FAILED;
    // The record is safe in its own ring: the rescue copy is not to be loaded ever again. A
    // failure here is harmless while the ring holds a valid slot, which the load prefers.
    if (rescue != 0) platform_flash_program_halfword(rescue, RescueRetired(rescue_marker));
    platform_data_barrier();
    platform_instruction_barrier();
    return PARA_SAVE_OK;
}

}  // namespace

int ReadConfigParaFromFlash(uint16_t* data, uint16_t halfwords) {
    return LoadNewestSlot(CONFIG_PARA_SECTOR_ADDR, CONFIG_PARA_SLOT_MARKER,
                          CONFIG_PARA_RESCUE_MARKER, data, halfwords);
}

int WriteConfigParaToFlash(const uint16_t* data, uint16_t halfwords) {
    return AppendSlot(CONFIG_PARA_SECTOR_ADDR, CONFIG_PARA_SLOT_MARKER, CONFIG_PARA_RESCUE_MARKER,
                      data, halfwords);
}

int ReadWorkModeFromFlash(uint16_t* data, uint16_t halfwords) {
    return LoadNewestSlot(WORK_MODE_SECTOR_ADDR, WORK_MODE_SLOT_MARKER, WORK_MODE_RESCUE_MARKER,
                          data, halfwords);
}

int WriteWorkModeToFlash(const uint16_t* data, uint16_t halfwords) {
    return AppendSlot(WORK_MODE_SECTOR_ADDR, WORK_MODE_SLOT_MARKER, WORK_MODE_RESCUE_MARKER, data,
                      halfwords);
}

#else  // biaxial-reflection build

// The work-mode value sits at this halfword of the record handed in.
constexpr uint16_t WORK_MODE_VALUE_HALFWORD = offsetof(WorkModeDef, WorkMode) / 2;
constexpr uint32_t WORK_MODE_ENTRIES = PARA_SECTOR_SIZE / REFLECTION_WORK_MODE_ENTRY_SIZE;

uint32_t EntryAddr(uint32_t i) {
    return REFLECTION_WORK_MODE_ADDR + i * REFLECTION_WORK_MODE_ENTRY_SIZE;
}

// The entry just above the highest one that holds anything. Entries fill from the base, but a
// stray entry higher up (or an erased hole lower down) breaks that order; a search that assumed
// it could put a save below a stray marked entry, which the next start would load instead. As
// in the slot rings, a save never lands below anything written. An entry cut short by a reset
// (value programmed, marker still free) counts as written, so it is never programmed over.
uint32_t FirstErasedEntry() {
    return UsedUnits(REFLECTION_WORK_MODE_ADDR, REFLECTION_WORK_MODE_ENTRY_SIZE, WORK_MODE_ENTRIES);
}

}  // namespace

int ReadConfigParaFromFlash(uint16_t* data, uint16_t halfwords) {
    if (!ValidLength(data, halfwords)) return -1;
    if (ReadHalfword(REFLECTION_CONFIG_ADDR) != REFLECTION_MARKER) return -1;
    for (uint16_t h = 0; h < halfwords; ++h)
        data[h] = ReadHalfword(REFLECTION_CONFIG_ADDR + 2u * h);
    return 0;
}

// One image, erased and rewritten whole; its first halfword doubles as the marker.
int WriteConfigParaToFlash(const uint16_t* data, uint16_t halfwords) {
    if (!ValidLength(data, halfwords)) return PARA_SAVE_DATA_FAILED;
    FlashSession session;
    if (!EraseSector(REFLECTION_CONFIG_ADDR)) return PARA_SAVE_ERASE_FAILED;
    if (!ProgramHalfwords(REFLECTION_CONFIG_ADDR + 2u, data + 1, halfwords - 1) ||
        !SameAs(REFLECTION_CONFIG_ADDR + 2u, data + 1, halfwords - 1))
        return PARA_SAVE_DATA_FAILED;
    if (platform_flash_program_halfword(REFLECTION_CONFIG_ADDR, REFLECTION_MARKER) !=
        PLATFORM_FLASH_COMPLETE)
        return PARA_SAVE_MARKER_FAILED;
    platform_data_barrier();
    platform_instruction_barrier();
    return PARA_SAVE_OK;
}

int ReadWorkModeFromFlash(uint16_t* data, uint16_t halfwords) {
    if (data == nullptr || halfwords < WORK_MODE_VALUE_HALFWORD + 2) return -1;
    for (uint32_t i = FirstErasedEntry(); i-- > 0;) {
        if (ReadHalfword(EntryAddr(i)) != REFLECTION_MARKER) continue;
        data[WORK_MODE_VALUE_HALFWORD] = ReadHalfword(EntryAddr(i) + 4u);
        data[WORK_MODE_VALUE_HALFWORD + 1] = ReadHalfword(EntryAddr(i) + 6u);
        return 0;
    }
    return -1;
}

int ScanPreFirmwareInfo(uint32_t* info1, uint32_t* info2) {
    if (info1 != nullptr) *info1 = 0;
    if (info2 != nullptr) *info2 = 0;
    return -1;
}

int WriteWorkModeToFlash(const uint16_t* data, uint16_t halfwords) {
    if (data == nullptr || halfwords < WORK_MODE_VALUE_HALFWORD + 2) return PARA_SAVE_DATA_FAILED;
    const uint32_t value = data[WORK_MODE_VALUE_HALFWORD] |
                           (static_cast<uint32_t>(data[WORK_MODE_VALUE_HALFWORD + 1]) << 16);
    uint32_t entry = FirstErasedEntry();

    FlashSession session;
    if (entry >= WORK_MODE_ENTRIES) {
        if (!EraseSector(REFLECTION_WORK_MODE_ADDR)) return PARA_SAVE_ERASE_FAILED;
        entry = 0;
    }
    const uint32_t addr = EntryAddr(entry);
    // The value first and the marker last, so a reset in between leaves no valid entry.
    if (platform_flash_program_word(addr + 4u, value) != PLATFORM_FLASH_COMPLETE ||
        ReadHalfword(addr + 4u) != static_cast<uint16_t>(value) ||
        ReadHalfword(addr + 6u) != static_cast<uint16_t>(value >> 16))
        return PARA_SAVE_DATA_FAILED;
    if (platform_flash_program_halfword(addr, REFLECTION_MARKER) != PLATFORM_FLASH_COMPLETE)
        return PARA_SAVE_MARKER_FAILED;
    platform_data_barrier();
    platform_instruction_barrier();
    return PARA_SAVE_OK;
}

#endif
