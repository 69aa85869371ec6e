// Stand-in for the board's boot loader, run at every boot before the firmware starts: installs
// a firmware image the firmware has staged in the external flash.
//
// What it accepts (its own rule; the firmware writes both records after checking every packet
// of the staged image against what it programmed):
//   - external flash 0x03CFFFFA: AA BB, then the image length, 32-bit little-endian;
//   - external flash 0x03CFFFF4: CRC-32 of the image (reflected 0xEDB88320, initial and final
//     value 0xFFFFFFFF), 32-bit little-endian;
//   - the image itself from 0x03D00000, `length` bytes.
// The length must be a non-zero multiple of 256 that fits the application area, and the CRC
// must match. An accepted image is copied to internal flash 0x08008000 onwards (the
// application area, which ends where the configuration sector begins at 0x08060000; the
// parameter and log sectors are never touched), `installed.txt` is written (length and
// SHA-256), and the flag sector is erased last, so a cut during the copy copies again at the
// next boot. A flag whose image does not check out is erased and nothing else changes.
#pragma once

#include <cstdint>
#include <string>

namespace host {

constexpr uint32_t BOOT_APPLICATION_ADDRESS = 0x08008000u;
constexpr uint32_t BOOT_APPLICATION_END = 0x08060000u;
constexpr const char* INSTALLED_FILE = "installed.txt";

enum class BootResult { kNothing, kInstalled, kRefused, kNoData };

// Works on the files of the data directory `dir`. `message` gets one line on what was done
// when something was installed or refused.
BootResult boot_loader_run(const std::string& dir, std::string* message);

}  // namespace host
