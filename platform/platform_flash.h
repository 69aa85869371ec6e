// Internal flash controller operations (reads are plain memory reads through
// platform_flash_address).
#pragma once

#include <cstdint>

// Host view of the memory-mapped flash at the given bus address (0x08000000..0x080FFFFF).
const volatile uint8_t* platform_flash_address(uint32_t address);
