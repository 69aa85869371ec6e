#include "programs/solvane/boot_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "FirmwareUpdate.h"
#include "GlobalDefine.h"
#include "platform/host/flash_model.h"
#include "platform/platform_flash.h"
#include "programs/solvane/sha256.h"
#include "sim/solvane_board.h"

namespace host {

namespace {

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
constexpr bool kInternalStaging = true;
constexpr uint32_t kApplicationEnd = IAP_INTERNAL_APPLICATION_END;
#else
constexpr bool kInternalStaging = false;
constexpr uint32_t kApplicationEnd = IAP_EXTERNAL_APPLICATION_END;
#endif

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void read_internal(uint32_t address, uint8_t* out, uint32_t n) {
    std::memcpy(out, internal_flash_image() + (address - PLATFORM_FLASH_BASE), n);
}

// The flag record, wherever this build stages: the image length in bytes and its CRC-32.
// False when there is no flag.
bool read_flag(uint32_t* length, uint32_t* crc) {
    if (kInternalStaging) {
        uint8_t rec[12];
        read_internal(IAP_INTERNAL_FLAG_ADDR, rec, sizeof rec);
        if (rec[0] != 0xAA || rec[1] != 0xAA) return false;
        const uint32_t halfwords_plus = le32(&rec[2]);
        // A value below the offset stands for no image at all (refused below as empty).
        *length = halfwords_plus >= IAP_INTERNAL_SIZE_OFFSET
                      ? 2u * (halfwords_plus - IAP_INTERNAL_SIZE_OFFSET)
                      : 0u;
        *crc = le32(&rec[8]);
        return true;
    }
    sim::SpiNorFlash& chip = sim::solvane_world().staging_flash;
    uint8_t flag[6];
    chip.read(IAP_FLAG_ADDR, flag, sizeof flag);
    if (flag[0] != 0xAA || flag[1] != 0xBB) return false;
    *length = le32(&flag[2]);
    uint8_t crc_bytes[4];
    chip.read(IAP_CRC_ADDR, crc_bytes, sizeof crc_bytes);
    *crc = le32(crc_bytes);
    return true;
}

void read_image(std::vector<uint8_t>* image) {
    if (kInternalStaging)
        read_internal(IAP_INTERNAL_STAGING_ADDR, image->data(),
                      static_cast<uint32_t>(image->size()));
    else
        sim::solvane_world().staging_flash.read(IAP_COMBOXStartAddress, image->data(),
                                                static_cast<uint32_t>(image->size()));
}

// Clearing the flag is one operation: an erase of the external flag sector, or programming the
// internal marker to zero (the next transfer erases the staging sectors anyway, and no sector
// that holds anything else is erased for it).
void clear_flag() {
    if (kInternalStaging) {
        const uint8_t zero_marker[4] = {0x00, 0x00, 0xFF, 0xFF};
        internal_flash_host_program(IAP_INTERNAL_FLAG_ADDR, zero_marker, sizeof zero_marker);
    } else {
        sim::solvane_world().staging_flash.host_erase_sector(IAP_FLAG_SECTOR_ADDR);
    }
}

// Erases every sector of the application area, then programs the image word by word.
bool copy_to_application_area(const std::vector<uint8_t>& image) {
    const uint16_t first = platform_flash_sector_of(BOOT_APPLICATION_ADDRESS);
    const uint16_t last = platform_flash_sector_of(kApplicationEnd - 1);
    for (uint16_t s = first; s <= last; ++s)
        if (internal_flash_host_erase_sector(s) != PLATFORM_FLASH_COMPLETE) return false;
    if (internal_flash_host_program(BOOT_APPLICATION_ADDRESS, image.data(),
                                    static_cast<uint32_t>(image.size())) != PLATFORM_FLASH_COMPLETE)
        return false;
    return std::memcmp(internal_flash_image() + (BOOT_APPLICATION_ADDRESS - PLATFORM_FLASH_BASE),
                       image.data(), image.size()) == 0;
}

}  // namespace

uint32_t boot_application_end() {
    return kApplicationEnd;
}

BootResult boot_loader_run(const std::string& dir, std::string* message) {
    if (dir.empty()) return BootResult::kNoData;
    std::string error;
    if (!internal_flash_open(&error)) {
        if (message) *message = "boot loader: " + error;
        return BootResult::kNothing;
    }
    uint32_t length = 0, crc = 0;
    if (!read_flag(&length, &crc)) return BootResult::kNothing;
    std::vector<uint8_t> image;
    const char* why = nullptr;
    if (length == 0 || length % 256 != 0 || length > kApplicationEnd - BOOT_APPLICATION_ADDRESS) {
        why = "length out of range";
    } else {
        image.resize(length);
        read_image(&image);
        if (UpdateCrc32(0, image.data(), length) != crc) why = "CRC mismatch";
    }
    char line[160];
    if (why != nullptr) {
        clear_flag();
        std::snprintf(line, sizeof line, "boot loader: staged image refused (%s, length %u)", why,
                      static_cast<unsigned>(length));
        if (message) *message = line;
        return BootResult::kRefused;
    }
    if (!copy_to_application_area(image)) {
        // The flag stays: the next boot tries again.
        if (message) *message = "boot loader: the copy into internal flash failed";
        return BootResult::kNothing;
    }
    const std::string sha = sha256_hex(image.data(), image.size());
    const std::string installed = dir + "/" + INSTALLED_FILE;
    // The file aside is made afresh, never written through whatever was left under its name.
    const std::string tmp = installed + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr) {
        std::fprintf(f, "length %u\nsha256 %s\n", static_cast<unsigned>(length), sha.c_str());
        if (std::fclose(f) == 0)
            std::rename(tmp.c_str(), installed.c_str());
        else
            ::unlink(tmp.c_str());
    } else if (fd >= 0) {
        ::close(fd);
    }
    clear_flag();
    std::snprintf(line, sizeof line, "boot loader: installed %u bytes, sha256 %s",
                  static_cast<unsigned>(length), sha.c_str());
    if (message) *message = line;
    return BootResult::kInstalled;
}

}  // namespace host
