// Host-side view of the internal flash model: the image, its backing file, and the hooks tests
// use to count operations, inject failures and cut the power in the middle of a sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform_flash.h"

namespace host {

// Name of the image file inside the data directory.
constexpr const char* INTERNAL_FLASH_FILE = "internal-flash.bin";

// Opens the image: `<data_dir>/internal-flash.bin` when a data directory is set (created erased
// when absent), else a block of persistent board memory. False with a one-line reason when the
// file cannot be used (wrong size, unreadable); the image is then not touched. Later calls
// return the state of the first one while the data directory stays the same; after a change
// (seen here and at every boot) the other directory's image is opened. The firmware's first flash
// access opens it implicitly and ends the process with the reason when that fails.
bool internal_flash_open(std::string* error);

// The 1 MB image; byte 0 is bus address 0x08000000.
uint8_t* internal_flash_image();
// Erases the whole image (0xFF).
void internal_flash_erase_all();

// Program and erase operations started in this board process (failed and cut ones included).
uint64_t internal_flash_operation_count();

// Power cut: the k-th program or erase operation from now (1 = the next) does not take effect;
// instead the board restarts from main with the reset flags of a power-on, the flash as it
// stands. 0 disarms.
void internal_flash_cut_power_at(uint64_t k);

// The k-th program or erase operation from now ends with `status` and changes nothing (a worn
// or disturbed cell). 0 disarms.
void internal_flash_fail_operation_at(uint64_t k, PlatformFlashStatus status);

// Called at the start of every program or erase operation (the host-side ones below included),
// before it takes effect; returning true cuts the power there as internal_flash_cut_power_at
// does. Lets a test count the operations of a whole scenario across boots and across both
// flashes. Kept across boots; null removes it.
using FlashOperationHook = bool (*)(void* ctx);
void internal_flash_set_operation_hook(FlashOperationHook hook, void* ctx);

// Erase and program done by the boot loader stand-in, which runs before the firmware: counted
// as operations, with the same cut, fail and hook, taking no virtual time. The controller's
// lock is not involved. The program writes `n` bytes (a multiple of 4, word-aligned) one
// 32-bit word per operation.
PlatformFlashStatus internal_flash_host_erase_sector(uint16_t sector);
PlatformFlashStatus internal_flash_host_program(uint32_t address, const uint8_t* data, uint32_t n);

// How long the controller takes for an erase or a program: the datasheet's typical times (the
// default), or its maximum ones (twice the typical erase, 100 us a word), as a slow part may.
// Kept across boots; a power_off goes back to the typical times.
enum class FlashTimes : uint8_t { TYPICAL, WORST_CASE };
void internal_flash_set_times(FlashTimes times);

// Operations as the controller saw them, recorded only while switched on (tests).
struct FlashOperation {
    enum Kind : uint8_t { ERASE, PROGRAM_HALFWORD, PROGRAM_WORD } kind;
    uint32_t address;  // sector number for an erase
    uint32_t data;
    bool interrupts_masked;
    PlatformFlashStatus result;
};
void internal_flash_record_operations(bool on);
const std::vector<FlashOperation>& internal_flash_operations();

// Controller state, for checks that every sequence leaves it tidy.
bool internal_flash_locked();
bool internal_flash_data_cache_enabled();

}  // namespace host
