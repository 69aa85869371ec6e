// Internal flash controller operations. Reads are plain memory reads through
// platform_flash_address; changes go through the controller: unlock, clear the sticky status
// flags, erase a sector or program a halfword or word, lock again. Each erase or program call
// returns when the operation has ended (the controller's busy time included), like the
// vendor library's blocking calls.
#pragma once

#include <cstdint>

#include "platform.h"

constexpr uint32_t PLATFORM_FLASH_BASE = 0x08000000u;
constexpr uint32_t PLATFORM_FLASH_SIZE = 0x00100000u;  // 1 MB, sectors 0 to 11
constexpr uint16_t PLATFORM_FLASH_SECTOR_COUNT = 12;

// Result of an operation, as the controller's status register reports it.
enum PlatformFlashStatus : uint8_t {
    PLATFORM_FLASH_COMPLETE = 0,
    PLATFORM_FLASH_BUSY,
    PLATFORM_FLASH_ERROR_WRP,        // write protection, or an address outside the flash
    PLATFORM_FLASH_ERROR_PGA,        // programming alignment
    PLATFORM_FLASH_ERROR_PGP,        // parallelism
    PLATFORM_FLASH_ERROR_PGS,        // sequence (controller locked, or a sticky error pending)
    PLATFORM_FLASH_ERROR_OPERATION,  // operation error
};

// Supply range of the erase; selects the parallelism (2.7-3.6 V: 32-bit).
enum PlatformFlashVoltage : uint8_t {
    PLATFORM_FLASH_VOLTAGE_1_8_TO_2_1,
    PLATFORM_FLASH_VOLTAGE_2_1_TO_2_7,
    PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6,
    PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6_VPP,
};

// Sector map of the first bank: four 16 KB sectors, one of 64 KB, seven of 128 KB.
constexpr uint32_t platform_flash_sector_offset(uint16_t sector) {
    return sector < 4 ? sector * 0x4000u : sector == 4 ? 0x10000u : (sector - 4u) * 0x20000u;
}
constexpr uint32_t platform_flash_sector_size(uint16_t sector) {
    return sector < 4 ? 0x4000u : sector == 4 ? 0x10000u : 0x20000u;
}
// Sector holding a bus address; PLATFORM_FLASH_SECTOR_COUNT outside the flash.
constexpr uint16_t platform_flash_sector_of(uint32_t address) {
    if (address < PLATFORM_FLASH_BASE || address - PLATFORM_FLASH_BASE >= PLATFORM_FLASH_SIZE)
        return PLATFORM_FLASH_SECTOR_COUNT;
    const uint32_t offset = address - PLATFORM_FLASH_BASE;
    if (offset < 0x10000u) return static_cast<uint16_t>(offset / 0x4000u);
    if (offset < 0x20000u) return 4;
    return static_cast<uint16_t>(4 + offset / 0x20000u);
}

// Host view of the memory-mapped flash at the given bus address (0x08000000..0x080FFFFF).
const volatile uint8_t* platform_flash_address(uint32_t address);

// Little-endian halfword read.
inline uint16_t platform_flash_read_halfword(uint32_t address) {
    const volatile uint8_t* p = platform_flash_address(address);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void platform_flash_unlock();
void platform_flash_lock();
// Clears end of operation, operation error, write protection, alignment, parallelism and
// sequence error flags.
void platform_flash_clear_flags();
// Present status: busy while an operation runs, else the first pending error, else complete.
PlatformFlashStatus platform_flash_status();

// What an erase keeps doing while the controller is busy. An erase stalls every fetch from the
// flash bank for up to two seconds, and every interrupt with it: a board whose external watchdog
// is fed from a timer interrupt names the watchdog's pulse line here, and the erase's wait turns
// the line over at once and then every `half_period_us` until the controller is done.
struct PlatformFlashBusyPulse {
    GpioPort port;
    uint8_t pin;
    uint32_t half_period_us;
};

// Sector number 0..11 of the STM32F4 map (16K x4, 64K, 128K x7). `pulse` may be null: nothing
// moves while the sector is erased.
PlatformFlashStatus platform_flash_erase_sector(uint16_t sector, PlatformFlashVoltage range,
                                                const PlatformFlashBusyPulse* pulse);
PlatformFlashStatus platform_flash_program_halfword(uint32_t address, uint16_t data);
PlatformFlashStatus platform_flash_program_word(uint32_t address, uint32_t data);

void platform_flash_data_cache_disable();
void platform_flash_data_cache_enable();

// Data synchronisation and instruction synchronisation barriers.
void platform_data_barrier();
void platform_instruction_barrier();
