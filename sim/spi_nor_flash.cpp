/*
 * Emulates the serial NOR flash chip on an SPI port, plus host-side access to the same cells. A
 * transaction starts at select(true), which clears the command state; exchange hands the first
 * byte to begin, which picks a command from the opcode, and later bytes build the address or fill
 * the page buffer. select(false) calls finish, which applies a complete program or erase only
 * while write enable is latched. Each program or erase goes through start_operation, which counts
 * it and applies the power-cut and failure hooks first. The store is opened lazily by open, as a
 * mapped file or page-aligned persistent memory, with every cell kept complemented.
 */
#include "sim/spi_nor_flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/machine.h"

namespace sim {

namespace {

constexpr uint8_t OP_WRITE_ENABLE = 0x06;
constexpr uint8_t OP_WRITE_DISABLE = 0x04;
constexpr uint8_t OP_READ_STATUS = 0x05;
constexpr uint8_t OP_READ_ID = 0x9F;
constexpr uint8_t OP_READ4 = 0x13;
constexpr uint8_t OP_PROGRAM4 = 0x12;
constexpr uint8_t OP_SECTOR_ERASE4 = 0x21;
constexpr uint8_t OP_CHIP_ERASE = 0x60;
constexpr uint8_t OP_CHIP_ERASE_ALT = 0xC7;

constexpr uint8_t STATUS_BUSY = 0x01;
constexpr uint8_t STATUS_WEL = 0x02;

// Turns a range of the store back into zero pages (erased cells); page-aligned ranges are
// given back to the file system as holes where it can.
void zero_range(uint8_t* base, uint32_t offset, uint32_t n) {
    // MADV_REMOVE frees the pages, which punches a hole in a shared file mapping; an unaligned
    // range or a failed madvise falls back to memset. With 4096-byte pages, a sector erase at
    // 0x2000 takes the madvise path.
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0 && offset % page == 0 && n % page == 0 &&
        ::madvise(base + offset, n, MADV_REMOVE) == 0)
        return;
    std::memset(base + offset, 0, n);
}

}  // namespace

// The store follows the machine's data directory: a test that moves to another directory gets
// that directory's chip. Board memory is looked up afresh every time, so a run that forgot the
// board (power off) finds an erased chip.
bool SpiNorFlash::open(std::string* error) {
    const char* dir = host::data_dir();
    const std::string where = dir != nullptr ? dir : "";
    // With no data directory the store is reopened on every call, so board memory is looked up
    // afresh; only a file mapping (non-empty opened_dir_) is unmapped.
    if (opened_ && (where != opened_dir_ || where.empty())) {
        if (cells_ != nullptr && !opened_dir_.empty()) ::munmap(cells_, kSize);
        cells_ = nullptr;
        opened_ = false;
        open_error_.clear();
    }
    if (!opened_) {
        opened_ = true;
        opened_dir_ = where;
        if (!where.empty()) {
            const std::string path = std::string(dir) + "/" + EXTERNAL_FLASH_FILE;
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                open_error_ = "cannot open " + path + ": " + std::strerror(errno);
            } else if (st.st_size != 0 && st.st_size != static_cast<off_t>(kSize)) {
                open_error_ = path + " is not a 64 MB external flash image";
            } else if (st.st_size == 0 && ::ftruncate(fd, kSize) != 0) {
                open_error_ = "cannot size " + path + ": " + std::strerror(errno);
            } else {
                void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (map == MAP_FAILED)
                    open_error_ = "cannot map " + path + ": " + std::strerror(errno);
                else
                    cells_ = static_cast<uint8_t*>(map);
            }
            // The mapping stays valid after its descriptor is closed.
            if (fd >= 0) ::close(fd);
        } else {
            // Page-aligned inside the persistent block, so an erase can give the pages back.
            const long page = ::sysconf(_SC_PAGESIZE);
            // One extra page leaves room to round up. Example: raw at 0x1010 with 4096-byte pages
            // gives cells_ at 0x2000, still with kSize bytes inside the block.
            auto* raw = static_cast<uint8_t*>(host::persistent("external-flash", kSize + page));
            const uintptr_t p = reinterpret_cast<uintptr_t>(raw);
            cells_ = reinterpret_cast<uint8_t*>((p + page - 1) & ~uintptr_t(page - 1));
        }
        // The outcome and its message are cached, so later calls repeat the same error without
        // retrying.
        open_ok_ = cells_ != nullptr;
    }
    if (!open_ok_ && error != nullptr) *error = open_error_;
    return open_ok_;
}

// The per-boot state, the operation count and the cut and fail triggers start over; timing and the
// operation hook are kept.
void SpiNorFlash::attach(const Wiring& wiring) {
    std::string error;
    if (!open(&error)) {
        std::fprintf(stderr, "external flash: %s\n", error.c_str());
        std::exit(2);
    }
    selected_ = false;
    cmd_ = Cmd::kNone;
    write_enabled_ = false;
    busy_until_us_ = 0;
    operations_ = 0;
    cut_at_ = 0;
    fail_at_ = 0;
    host::spi_attach(static_cast<PlatformSpi>(wiring.spi), wiring.pins[0].port, wiring.pins[0].pin,
                     this);
}

// Reassigning a default object also drops timing and the hook, and opened_ becomes false, so the
// next access reopens.
void SpiNorFlash::power_off() {
    if (cells_ != nullptr && !opened_dir_.empty()) ::munmap(cells_, kSize);
    *this = SpiNorFlash{};
}

bool SpiNorFlash::busy() const {
    return host::now_us() < busy_until_us_;
}

uint8_t SpiNorFlash::read(uint32_t address) {
    open(nullptr);
    // Addresses wrap modulo kSize, and the stored byte is complemented back.
    return static_cast<uint8_t>(~cells_[address % kSize]);
}

void SpiNorFlash::read(uint32_t address, uint8_t* out, uint32_t n) {
    open(nullptr);
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~cells_[(address + i) % kSize]);
}

void SpiNorFlash::poke(uint32_t address, const uint8_t* data, uint32_t n) {
    open(nullptr);
    for (uint32_t i = 0; i < n; ++i) cells_[(address + i) % kSize] = static_cast<uint8_t>(~data[i]);
}

void SpiNorFlash::erase_all() {
    open(nullptr);
    zero_range(cells_, 0, kSize);
}

// Callers must have opened the store already; this does not call open.
void SpiNorFlash::erase_range(uint32_t address, uint32_t n) {
    zero_range(cells_, address, n);
}

// A repeated level changes nothing, so a command is finished once per deselect.
void SpiNorFlash::select(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    if (selected) {
        cmd_ = Cmd::kNone;
        count_ = 0;
        address_ = 0;
    } else {
        finish();
    }
}

void SpiNorFlash::begin(uint8_t opcode) {
    opcode_ = opcode;
    // A busy chip answers only the status read.
    if (busy() && opcode != OP_READ_STATUS) {
        cmd_ = Cmd::kIgnore;
        return;
    }
    switch (opcode) {
        case OP_READ_ID:
            cmd_ = Cmd::kId;
            break;
        case OP_READ_STATUS:
            cmd_ = Cmd::kStatus;
            break;
        case OP_READ4:
            cmd_ = Cmd::kRead;
            break;
        case OP_PROGRAM4:
            // The page buffer starts empty with each program command (only these fill it; a
            // busy chip's status polls, millions in an erase, leave it alone).
            cmd_ = Cmd::kProgram;
            page_bytes_ = 0;
            std::memset(page_touched_, 0, sizeof page_touched_);
            break;
        case OP_SECTOR_ERASE4:
            cmd_ = Cmd::kErase;
            break;
        case OP_WRITE_ENABLE:
        case OP_WRITE_DISABLE:
        case OP_CHIP_ERASE:
        case OP_CHIP_ERASE_ALT:
            cmd_ = Cmd::kOther;
            break;
        default:
            cmd_ = Cmd::kIgnore;
            break;
    }
}

uint8_t SpiNorFlash::exchange(uint8_t byte) {
    // While deselected, and for the opcode byte itself, the chip returns 0xFF.
    if (!selected_) return 0xFF;
    const uint32_t index = count_++;
    if (index == 0) {
        begin(byte);
        return 0xFF;
    }
    switch (cmd_) {
        case Cmd::kId: {
            const uint32_t k = index - 1;
            // The ID goes out most significant byte first: k = 0 shifts by 16 to 0xC8, then 0x47,
            // then 0x1A, then 0xFF.
            return k < 3 ? static_cast<uint8_t>(kJedecId >> (8 * (2 - k))) : 0xFF;
        }
        case Cmd::kStatus:
            // Busy is reevaluated on each byte, so one long transaction can poll the status
            // repeatedly.
            return static_cast<uint8_t>((busy() ? STATUS_BUSY : 0) |
                                        (write_enabled_ ? STATUS_WEL : 0));
        case Cmd::kRead:
            // Bytes 1 to 4 form a big-endian address (00 01 00 00 gives 0x10000); data follows
            // from byte 5, and the address keeps incrementing and wraps at kSize.
            if (index <= 4) {
                address_ = (address_ << 8) | byte;
                return 0xFF;
            }
            return static_cast<uint8_t>(~cells_[address_++ % kSize]);
        case Cmd::kProgram:
            if (index <= 4) {
                address_ = (address_ << 8) | byte;
                return 0xFF;
            } else {
                // The column wraps inside the page; later bytes replace earlier ones.
                const uint32_t column = (address_ + (index - 5)) % kPage;
                page_[column] = byte;
                page_touched_[column] = true;
                ++page_bytes_;
            }
            return 0xFF;
        case Cmd::kErase:
            if (index <= 4) address_ = (address_ << 8) | byte;
            return 0xFF;
        default:
            return 0xFF;
    }
}

bool SpiNorFlash::start_operation() {
    // The count rises before the hooks, so cut_power_at(1) fires on the very next operation.
    const uint64_t n = ++operations_;
    const bool hook_cuts = hook_ != nullptr && hook_(hook_ctx_);
    if (hook_cuts || (cut_at_ != 0 && n == cut_at_)) {
        cut_at_ = 0;
        host::reset_board(RESET_FLAG_POR | RESET_FLAG_BOR | RESET_FLAG_PIN);
    }
    // A failed operation changes no cells, but finish still sets the busy time, so the firmware
    // sees a normal completion.
    if (fail_at_ != 0 && n == fail_at_) {
        fail_at_ = 0;
        return false;
    }
    return true;
}

bool SpiNorFlash::host_erase_sector(uint32_t address) {
    open(nullptr);
    if (!start_operation()) return false;
    // Example: 0x12345 is aligned down to its sector at 0x12000.
    erase_range((address % kSize) & ~(kSector - 1), kSector);
    return true;
}

// A command takes effect when chip select rises, and only when it is complete.
void SpiNorFlash::finish() {
    const Cmd cmd = cmd_;
    // cmd_ is cleared first, so a later deselect without a new command does nothing.
    cmd_ = Cmd::kNone;
    switch (cmd) {
        case Cmd::kOther:
            // Only the bare opcode counts; any extra byte cancels the command.
            if (count_ != 1) return;
            if (opcode_ == OP_WRITE_ENABLE) {
                write_enabled_ = true;
            } else if (opcode_ == OP_WRITE_DISABLE) {
                write_enabled_ = false;
            } else if (write_enabled_) {  // chip erase
                write_enabled_ = false;
                if (start_operation()) erase_range(0, kSize);
                busy_until_us_ = host::now_us() + timing_.chip_erase_us;
            }
            return;
        case Cmd::kProgram: {
            // An opcode without all four address bytes is dropped; without data bytes the latch is
            // still spent and the chip goes busy.
            if (count_ < 5 || !write_enabled_) return;
            write_enabled_ = false;
            if (page_bytes_ != 0 && start_operation()) {
                // The page base comes from the address; example: 0x1234 gives 0x1200, and only the
                // touched columns are programmed.
                const uint32_t page = (address_ % kSize) & ~(kPage - 1);
                for (uint32_t c = 0; c < kPage; ++c) {
                    // Only bits that are 1 can be cleared: stored complemented, that is an OR.
                    if (page_touched_[c]) cells_[page + c] |= static_cast<uint8_t>(~page_[c]);
                }
            }
            busy_until_us_ = host::now_us() + timing_.page_program_us;
            return;
        }
        case Cmd::kErase:
            // Exactly the opcode and four address bytes; a longer or shorter transaction erases
            // nothing.
            if (count_ != 5 || !write_enabled_) return;
            write_enabled_ = false;
            if (start_operation()) erase_range((address_ % kSize) & ~(kSector - 1), kSector);
            busy_until_us_ = host::now_us() + timing_.sector_erase_us;
            return;
        default:
            return;
    }
}

}  // namespace sim
