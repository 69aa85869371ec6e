#include "programs/solvane/boot_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "programs/solvane/sha256.h"

namespace host {

namespace {

constexpr uint32_t FLAG_SECTOR = 0x03CFF000u;
constexpr uint32_t CRC_ADDR = 0x03CFFFF4u;
constexpr uint32_t FLAG_ADDR = 0x03CFFFFAu;
constexpr uint32_t IMAGE_ADDR = 0x03D00000u;
constexpr uint32_t SECTOR = 4096;
constexpr uint32_t INTERNAL_BASE = 0x08000000u;

// The external flash file holds every cell complemented (an erased chip is a hole).
bool read_external(int fd, uint32_t address, uint8_t* out, uint32_t n) {
    if (::pread(fd, out, n, address) != static_cast<ssize_t>(n)) return false;
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~out[i]);
    return true;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc32(const std::vector<uint8_t>& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool clear_flag(int fd) {
    const std::vector<uint8_t> erased(SECTOR, 0);
    return ::pwrite(fd, erased.data(), SECTOR, FLAG_SECTOR) == static_cast<ssize_t>(SECTOR) &&
           ::fsync(fd) == 0;
}

}  // namespace

BootResult boot_loader_run(const std::string& dir, std::string* message) {
    if (dir.empty()) return BootResult::kNoData;
    const std::string ext_path = dir + "/external-flash.bin";
    const int ext = ::open(ext_path.c_str(), O_RDWR);
    if (ext < 0) return BootResult::kNothing;  // no chip contents yet
    uint8_t flag[6];
    if (!read_external(ext, FLAG_ADDR, flag, sizeof flag) || flag[0] != 0xAA || flag[1] != 0xBB) {
        ::close(ext);
        return BootResult::kNothing;
    }
    const uint32_t length = le32(&flag[2]);
    uint8_t crc_bytes[4];
    std::vector<uint8_t> image;
    const char* why = nullptr;
    if (length == 0 || length % 256 != 0 ||
        length > BOOT_APPLICATION_END - BOOT_APPLICATION_ADDRESS) {
        why = "length out of range";
    } else {
        image.resize(length);
        if (!read_external(ext, CRC_ADDR, crc_bytes, 4) ||
            !read_external(ext, IMAGE_ADDR, image.data(), length))
            why = "unreadable";
        else if (crc32(image) != le32(crc_bytes))
            why = "CRC mismatch";
    }
    char line[160];
    if (why != nullptr) {
        clear_flag(ext);
        ::close(ext);
        std::snprintf(line, sizeof line, "boot loader: staged image refused (%s, length %u)", why,
                      static_cast<unsigned>(length));
        if (message) *message = line;
        return BootResult::kRefused;
    }

    // The whole application area is erased and the image written from its start.
    const std::string int_path = dir + "/internal-flash.bin";
    const int in = ::open(int_path.c_str(), O_RDWR);
    bool ok = in >= 0;
    if (ok) {
        std::vector<uint8_t> area(BOOT_APPLICATION_END - BOOT_APPLICATION_ADDRESS, 0xFF);
        std::copy(image.begin(), image.end(), area.begin());
        ok = ::pwrite(in, area.data(), area.size(), BOOT_APPLICATION_ADDRESS - INTERNAL_BASE) ==
                 static_cast<ssize_t>(area.size()) &&
             ::fsync(in) == 0;
        ::close(in);
    }
    if (!ok) {
        ::close(ext);  // the flag stays: the next boot tries again
        if (message) *message = "boot loader: cannot write " + int_path;
        return BootResult::kNothing;
    }
    const std::string sha = sha256_hex(image.data(), image.size());
    const std::string installed = dir + "/" + INSTALLED_FILE;
    if (FILE* f = std::fopen((installed + ".tmp").c_str(), "w")) {
        std::fprintf(f, "length %u\nsha256 %s\n", static_cast<unsigned>(length), sha.c_str());
        std::fclose(f);
        std::rename((installed + ".tmp").c_str(), installed.c_str());
    }
    clear_flag(ext);
    ::close(ext);
    std::snprintf(line, sizeof line, "boot loader: installed %u bytes, sha256 %s",
                  static_cast<unsigned>(length), sha.c_str());
    if (message) *message = line;
    return BootResult::kInstalled;
}

}  // namespace host
