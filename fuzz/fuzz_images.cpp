// The host program's files read at every start, from a data directory in memory (/dev/shm
// where there is one). Byte 0 chooses the file (its value modulo 3):
//   0  the staged firmware image as the boot loader stand-in reads it: bytes 2 to 7 are the
//      flag record (AA BB and the length, little-endian), bytes 8 to 11 the CRC-32, the rest
//      the image from the staging address; byte 1 bit 0 sets the length to the image's bytes
//      rounded up to whole packets, bit 1 puts the image's true CRC in place;
//   1  rtc.state, the readable copy of the calendar (the rest of the input is the file);
//   2  rtc.live, the mapped battery-backed domain; byte 1 bit 0 puts the right magic number
//      and version in place.
// Checked: the boot loader leaves no flag behind whatever it decides, installs exactly the
// image it checked, and a calendar found is one the board can hold (2000 to 2099).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "programs/host/data_dir.h"
#include "programs/solvane/boot_loader.h"

namespace {

constexpr uint32_t kCrcAddr = 0x03CFFFF4u;
constexpr uint32_t kImageAddr = 0x03D00000u;
constexpr uint32_t kChipSize = 64u << 20;
const uint32_t kAreaBytes = host::boot_application_end() - host::BOOT_APPLICATION_ADDRESS;

std::string g_dir;
host::RtcState g_rtc;  // the domain between inputs (the mapped one is let go after each)

void Trap(bool bad) {
    if (bad) __builtin_trap();
}

std::string Path(const char* name) {
    return g_dir + "/" + name;
}

void WriteFile(const char* name, const uint8_t* data, size_t n) {
    FILE* f = std::fopen(Path(name).c_str(), "wb");
    if (!f) std::abort();
    if (n > 0) std::fwrite(data, 1, n, f);
    std::fclose(f);
}

// A byte a step from a table: the checks run it over up to a whole staged image per input.
uint32_t Crc32(const std::vector<uint8_t>& data) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) crc = (crc >> 8) ^ table[(crc ^ b) & 0xFFu];
    return ~crc;
}

// The chip file stores every cell complemented: an erased chip is a hole of zeros.
void Poke(int fd, uint32_t addr, const uint8_t* data, size_t n) {
    std::vector<uint8_t> c(data, data + n);
    for (uint8_t& b : c) b = static_cast<uint8_t>(~b);
    if (::pwrite(fd, c.data(), c.size(), addr) != static_cast<ssize_t>(c.size())) std::abort();
}

void BootLoader(const uint8_t* data, size_t size) {
    if (size < 12) return;
    const uint8_t flags = data[1];
    uint8_t record[10];  // CRC (4), two erased bytes, then the flag record is at +6
    uint8_t flag[6];
    std::memcpy(flag, data + 2, 6);
    std::memcpy(record, data + 8, 4);
    record[4] = record[5] = 0xFF;
    std::vector<uint8_t> image(data + 12, data + size);
    if (image.size() > kAreaBytes) image.resize(kAreaBytes);
    uint32_t length = flag[2] | flag[3] << 8 | flag[4] << 16 | static_cast<uint32_t>(flag[5]) << 24;
    if (flags & 1u) {
        length = static_cast<uint32_t>((image.size() + 255) / 256 * 256);
        for (int i = 0; i < 4; ++i) flag[2 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    if (flags & 2u) {
        static std::vector<uint8_t> staged;
        staged.reserve(kAreaBytes);
        staged.assign(length <= kAreaBytes ? length : 0, 0xFF);
        std::copy(image.begin(), image.begin() + std::min(image.size(), staged.size()),
                  staged.begin());
        const uint32_t crc = Crc32(staged);
        for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(crc >> (8 * i));
    }

    // A fresh (sparse) chip holding just these records and this image.
    const int ext = ::open(Path("external-flash.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (ext < 0 || ::ftruncate(ext, kChipSize) != 0) std::abort();
    Poke(ext, kCrcAddr, record, 6);
    Poke(ext, kCrcAddr + 6, flag, 6);
    if (!image.empty()) Poke(ext, kImageAddr, image.data(), image.size());
    ::close(ext);
    // The internal flash erased, as the previous input left it unless it installed something.
    struct stat st {};
    if (::stat(Path("internal-flash.bin").c_str(), &st) != 0 || st.st_size != (1 << 20)) {
        const std::vector<uint8_t> erased(1u << 20, 0xFF);
        WriteFile("internal-flash.bin", erased.data(), erased.size());
    }
    std::remove(Path(host::INSTALLED_FILE).c_str());

    // The flash models read their files afresh, as at a power-up of the board.
    host::power_off();
    host::set_data_dir(g_dir.c_str());
    std::string message;
    const host::BootResult r = host::boot_loader_run(g_dir, &message);

    // Whatever was decided, the flag is gone (or was never there).
    const int fd = ::open(Path("external-flash.bin").c_str(), O_RDONLY);
    uint8_t after[6] = {};
    Trap(fd < 0 || ::pread(fd, after, 6, kCrcAddr + 6) != 6);
    ::close(fd);
    Trap(static_cast<uint8_t>(~after[0]) == 0xAA && static_cast<uint8_t>(~after[1]) == 0xBB);

    const int in = ::open(Path("internal-flash.bin").c_str(), O_RDWR);
    // Buffers of the area's size kept between inputs: fresh ones would cost more than the
    // boot loader's own work.
    static std::vector<uint8_t> area(kAreaBytes);
    static std::vector<uint8_t> staged;
    staged.reserve(kAreaBytes);
    const off_t at = host::BOOT_APPLICATION_ADDRESS - 0x08000000u;
    Trap(in < 0 || ::pread(in, area.data(), area.size(), at) != static_cast<ssize_t>(area.size()));
    static const std::vector<uint8_t> erased(kAreaBytes, 0xFF);
    if (r != host::BootResult::kInstalled) {
        // Only an installation writes the internal flash.
        Trap(std::memcmp(area.data(), erased.data(), kAreaBytes) != 0);
        ::close(in);
        return;
    }
    Trap(length == 0 || length % 256 != 0 || length > kAreaBytes);
    staged.assign(length, 0xFF);
    std::copy(image.begin(), image.begin() + std::min<size_t>(image.size(), length),
              staged.begin());
    Trap(std::memcmp(area.data(), staged.data(), length) != 0);
    Trap(Crc32(staged) !=
         (record[0] | record[1] << 8 | record[2] << 16 | static_cast<uint32_t>(record[3]) << 24));
    Trap(std::memcmp(area.data() + length, erased.data(), kAreaBytes - length) != 0);
    // Erased again for the next input.
    Trap(::pwrite(in, erased.data(), erased.size(), at) != static_cast<ssize_t>(erased.size()));
    ::close(in);
}

// Opens the battery-backed domain from the files as they stand, then lets its mapping go.
void OpenDomain() {
    host::set_rtc_storage(&g_rtc);
    std::memset(&g_rtc, 0, sizeof g_rtc);
    bool found = false;
    std::string error;
    const bool ok = host::backup_domain_open(g_dir, &found, &error);
    if (found) {
        Trap(!ok);
        host::CivilTime c{};
        host::seconds_to_civil(host::rtc_seconds_now(), &c);
        Trap(c.year < 2000 || c.year > 2099 || c.month < 1 || c.month > 12 || c.day < 1 ||
             c.day > 31 || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
             c.second < 0 || c.second > 59);
        Trap(host::rtc().weekday > 7);
    }
    host::RtcState* mapped = &host::rtc();
    host::set_rtc_storage(&g_rtc);
    if (mapped != &g_rtc) {
        const long page = ::sysconf(_SC_PAGESIZE);
        ::munmap(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(mapped) &
                                         ~static_cast<uintptr_t>(page - 1)),
                 static_cast<size_t>(page));
    }
}

void RtcState(const uint8_t* data, size_t size) {
    std::remove(Path("rtc.live").c_str());
    WriteFile("rtc.state", data + 1, size - 1);
    OpenDomain();
}

void RtcLive(const uint8_t* data, size_t size) {
    if (size < 2) return;
    std::remove(Path("rtc.state").c_str());
    // magic, version, then the domain record: the size the program itself writes.
    constexpr size_t kLiveSize = 8 + sizeof(host::RtcState);
    std::vector<uint8_t> live(kLiveSize, 0);
    std::memcpy(live.data(), data + 2, std::min(kLiveSize, size - 2));
    if (data[1] & 1u) {
        const uint32_t head[2] = {0x4C54524Fu, 1};
        std::memcpy(live.data(), head, sizeof head);
    }
    WriteFile("rtc.live", live.data(), live.size());
    OpenDomain();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    struct stat st {};
    const char* base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    g_dir = std::string(base) + "/solvane-fuzz-images-" + std::to_string(::getpid());
    ::mkdir(g_dir.c_str(), 0755);
    std::atexit([] {
        for (const char* f : {"external-flash.bin", "internal-flash.bin", "installed.txt",
                              "rtc.state", "rtc.live", "rtc.state.tmp"})
            std::remove(Path(f).c_str());
        ::rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
        case 0:
            BootLoader(data, size);
            break;
        case 1:
            RtcState(data, size);
            break;
        default:
            RtcLive(data, size);
            break;
    }
    return 0;
}
