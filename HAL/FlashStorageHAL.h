// Internal-flash parameter store: configuration and work-mode records.
#pragma once

#include <cstdint>

// Load the newest stored record into `data` (`halfwords` halfwords): 0 loaded, -1 none stored
// (`data` untouched).
int ReadConfigParaFromFlash(uint16_t* data, uint16_t halfwords);
int ReadWorkModeFromFlash(uint16_t* data, uint16_t halfwords);
