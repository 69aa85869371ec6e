// Stand-in for the board's boot loader, run at every boot before the firmware starts: installs
// a firmware image the firmware has staged.
//
// What it accepts (its own rule; the firmware writes the records after checking every packet
// of the staged image against what it programmed):
//   - staged in the external flash (main and tube-sensor builds): at 0x03CFFFFA AA BB, then the
//     image length, 32-bit little-endian; at 0x03CFFFF4 the CRC-32 of the image (reflected
//     0xEDB88320, initial and final value 0xFFFFFFFF), 32-bit little-endian; the image itself
//     from 0x03D00000;
//   - staged in internal flash (biaxial-reflection build): at 0x0807F000 the halfword 0xAAAA,
//     then the image size in halfwords + 10 and the image's CRC-32, both 32-bit little-endian;
//     the image from 0x08040000.
// The length must be a non-zero multiple of 256 that fits the application area, and the CRC
// must match. An accepted image is copied to internal flash 0x08008000 onwards (the application
// area, which ends at 0x08060000, or at 0x08040000 where the reflection build stages; the
// parameter and log sectors are never touched): its sectors are erased and the image programmed
// word by word through the internal flash model, then `installed.txt` is written (length and
// SHA-256) and the flag cleared last, so a cut anywhere in the copy copies again at the next
// boot. A flag whose image does not check out is cleared and nothing else changes.
#pragma once

#include <cstdint>
#include <string>

namespace host {

constexpr uint32_t BOOT_APPLICATION_ADDRESS = 0x08008000u;
constexpr const char* INSTALLED_FILE = "installed.txt";

// The end of the application area the boot loader copies into: it depends on where the build
// stages its images.
uint32_t boot_application_end();

enum class BootResult { kNothing, kInstalled, kRefused, kNoData };

// Works on the data directory `dir` (the flash models follow the machine's data directory,
// which must be the same). `message` gets one line on what was done when something was
// installed or refused.
BootResult boot_loader_run(const std::string& dir, std::string* message);

}  // namespace host
