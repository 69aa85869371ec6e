// Internal flash of the STM32F427: 1 MB in twelve sectors (16 KB x4, 64 KB, 128 KB x7), erased
// value 0xFF, programming can only clear bits. Operations take the datasheet's typical times
// in virtual time, or its maximum ones when set so. While an erase runs, every fetch from the
// flash bank waits: no interrupt is taken and nothing but the erase's own wait runs. The image
// lives in the data directory as a file mapped into memory, so every completed operation is in
// the file at once and a board that stops mid-sequence leaves the flash exactly as far as it got.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "platform_flash.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"

namespace {

// Typical sector erase times (ms) by parallelism x8, x16, x32 (x64 with Vpp as x32), and the
// typical word (or halfword) programming time. The datasheet's maximum erase times are twice
// the typical ones; a word may take up to 100 us.
uint32_t erase_time_us(uint32_t size, PlatformFlashVoltage range, host::FlashTimes times) {
    static constexpr uint32_t MS_16K[] = {400, 300, 250, 250};
    static constexpr uint32_t MS_64K[] = {1200, 700, 550, 550};
    static constexpr uint32_t MS_128K[] = {2000, 1300, 1000, 1000};
    const int r = range <= PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6_VPP ? range : 2;
    const uint32_t ms = size == 0x4000 ? MS_16K[r] : size == 0x10000 ? MS_64K[r] : MS_128K[r];
    return ms * 1000u * (times == host::FlashTimes::WORST_CASE ? 2u : 1u);
}
uint32_t program_time_us(host::FlashTimes times) {
    return times == host::FlashTimes::WORST_CASE ? 100 : 16;
}

// Status register flags (sticky until cleared).
constexpr uint32_t FLAG_EOP = 1u << 0;
constexpr uint32_t FLAG_OPERR = 1u << 1;
constexpr uint32_t FLAG_WRPERR = 1u << 4;
constexpr uint32_t FLAG_PGAERR = 1u << 5;
constexpr uint32_t FLAG_PGPERR = 1u << 6;
constexpr uint32_t FLAG_PGSERR = 1u << 7;

struct Controller {
    uint8_t* image = nullptr;
    bool opened = false;
    std::string opened_dir;  // the data directory the image was opened for
    bool in_memory = false;
    uint32_t memory_generation = 0;  // of the persistent blocks the memory image lives in
    bool open_ok = false;
    std::string open_error;
    bool locked = true;
    bool data_cache = true;
    bool busy = false;
    uint32_t flags = 0;
    uint64_t operations = 0;
    uint64_t cut_at = 0;  // absolute operation number, 0 = none
    uint64_t fail_at = 0;
    PlatformFlashStatus fail_status = PLATFORM_FLASH_ERROR_OPERATION;
    bool recording = false;
    std::vector<host::FlashOperation> trace;
    host::FlashOperationHook hook = nullptr;
    void* hook_ctx = nullptr;
    host::FlashTimes times = host::FlashTimes::TYPICAL;
};

Controller ctl;

bool fill_new_image(const std::string& path, std::string* error) {
    // Written aside and renamed, so a board stopped half-way never leaves a short image. The
    // file aside is made afresh: whatever was left under its name is not written through.
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    static uint8_t erased[0x10000];
    std::memset(erased, 0xFF, sizeof erased);
    for (uint32_t done = 0; done < PLATFORM_FLASH_SIZE; done += sizeof erased) {
        if (::write(fd, erased, sizeof erased) != static_cast<ssize_t>(sizeof erased)) {
            *error = "cannot write " + tmp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The image is never opened through a symbolic link: one put in its place by someone else
// would have the board write over whatever file it names.
bool open_file_image(const std::string& path, std::string* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = "cannot use " + path + ": " + std::strerror(errno);
            return false;
        }
        if (!fill_new_image(path, error)) return false;
    } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(PLATFORM_FLASH_SIZE)) {
        *error = path + " is not a 1 MB internal flash image";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(PLATFORM_FLASH_SIZE)) {
        *error = fd < 0 ? "cannot open " + path + ": " + std::strerror(errno)
                        : path + " is not a 1 MB internal flash image";
        if (fd >= 0) ::close(fd);
        return false;
    }
    void* map = ::mmap(nullptr, PLATFORM_FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        *error = "cannot map " + path + ": " + std::strerror(errno);
        return false;
    }
    ctl.image = static_cast<uint8_t*>(map);
    return true;
}

// The image kept in persistent board memory is looked up again at every boot: a run that
// forgot the board's memory (power off) starts with an erased flash.
void open_memory_image() {
    struct State {
        uint32_t initialised;
    };
    auto& state = host::persistent<State>("internal-flash-state");
    ctl.memory_generation = host::persistent_generation();
    ctl.image = static_cast<uint8_t*>(host::persistent("internal-flash", PLATFORM_FLASH_SIZE));
    if (!state.initialised) {
        std::memset(ctl.image, 0xFF, PLATFORM_FLASH_SIZE);
        state.initialised = 1;
    }
}

// The image follows the machine's data directory: a test that moves to another directory
// gets that directory's flash at the next boot or open.
void follow_data_dir() {
    const char* dir = host::data_dir();
    const std::string where = dir != nullptr ? dir : "";
    if (!ctl.opened || where == ctl.opened_dir) return;
    if (ctl.image != nullptr && !ctl.in_memory) ::munmap(ctl.image, PLATFORM_FLASH_SIZE);
    ctl.image = nullptr;
    ctl.opened = false;
    ctl.in_memory = false;
    ctl.open_ok = false;
    ctl.open_error.clear();
}

// A reset brings the controller back to its reset state: locked, cache on, no flags, and no
// test hook left over from the previous board.
void on_boot() {
    follow_data_dir();
    ctl.locked = true;
    ctl.data_cache = true;
    ctl.busy = false;
    ctl.flags = 0;
    ctl.cut_at = 0;
    ctl.fail_at = 0;
    if (ctl.in_memory) open_memory_image();
}

[[maybe_unused]] const bool registered = (host::on_every_boot(on_boot), true);

// After a power-off the image is chosen again at the next access, as in a fresh process (the
// memory image has been forgotten with the rest of the board's memory).
void on_power_off() {
    if (ctl.open_ok && !ctl.in_memory) ::munmap(ctl.image, PLATFORM_FLASH_SIZE);
    ctl = Controller{};
}

[[maybe_unused]] const bool registered_power_off = (host::on_power_off(on_power_off), true);

uint8_t* image() {
    // A power-off forgot the board's memory: the memory image is looked up (erased) again.
    if (ctl.in_memory && ctl.memory_generation != host::persistent_generation())
        open_memory_image();
    if (!ctl.open_ok) {
        std::string error;
        if (!host::internal_flash_open(&error)) {
            std::fprintf(stderr, "internal flash: %s\n", error.c_str());
            std::exit(2);
        }
    }
    return ctl.image;
}

PlatformFlashStatus status_of(uint32_t flags) {
    if (flags & FLAG_WRPERR) return PLATFORM_FLASH_ERROR_WRP;
    if (flags & FLAG_PGAERR) return PLATFORM_FLASH_ERROR_PGA;
    if (flags & FLAG_PGPERR) return PLATFORM_FLASH_ERROR_PGP;
    if (flags & FLAG_PGSERR) return PLATFORM_FLASH_ERROR_PGS;
    if (flags & FLAG_OPERR) return PLATFORM_FLASH_ERROR_OPERATION;
    return PLATFORM_FLASH_COMPLETE;
}

uint32_t flag_of(PlatformFlashStatus status) {
    switch (status) {
        case PLATFORM_FLASH_ERROR_WRP:
            return FLAG_WRPERR;
        case PLATFORM_FLASH_ERROR_PGA:
            return FLAG_PGAERR;
        case PLATFORM_FLASH_ERROR_PGP:
            return FLAG_PGPERR;
        case PLATFORM_FLASH_ERROR_PGS:
            return FLAG_PGSERR;
        default:
            return FLAG_OPERR;
    }
}

// Common entry of every program and erase: counts it, fires the test hooks and refuses it
// when the controller is locked or an earlier error is still pending (as the vendor library
// returns the pending error without starting the operation).
// The test hooks every operation passes: a power cut ends the board here; true when the
// operation is to fail instead of taking effect.
bool count_operation() {
    image();
    const uint64_t n = ++ctl.operations;
    const bool hook_cuts = ctl.hook != nullptr && ctl.hook(ctl.hook_ctx);
    if (hook_cuts || (ctl.cut_at != 0 && n == ctl.cut_at)) {
        ctl.cut_at = 0;
        host::reset_board(RESET_FLAG_POR | RESET_FLAG_BOR | RESET_FLAG_PIN);
    }
    if (ctl.fail_at != 0 && n == ctl.fail_at) {
        ctl.fail_at = 0;
        return true;
    }
    return false;
}

PlatformFlashStatus begin_operation() {
    const bool fails = count_operation();
    const PlatformFlashStatus pending = status_of(ctl.flags);
    if (pending != PLATFORM_FLASH_COMPLETE) return pending;
    if (ctl.locked) {
        ctl.flags |= FLAG_PGSERR;
        return PLATFORM_FLASH_ERROR_PGS;
    }
    if (fails) {
        ctl.flags |= flag_of(ctl.fail_status);
        return ctl.fail_status;
    }
    return PLATFORM_FLASH_COMPLETE;
}

PlatformFlashStatus fail(uint32_t flag) {
    ctl.flags |= flag;
    return status_of(ctl.flags);
}

void finish_operation(uint32_t duration_us) {
    ctl.busy = true;
    platform_busy_wait_us(duration_us);
    ctl.busy = false;
    ctl.flags |= FLAG_EOP;
}

// An erase stalls the processor for its whole time, as the board's does: interrupts wait until
// it has ended, whoever called it. Only the erase's own wait runs, turning the caller's pulse
// line over as it goes.
void finish_erase(uint32_t duration_us, const PlatformFlashBusyPulse* pulse) {
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    ctl.busy = true;
    if (pulse == nullptr || pulse->half_period_us == 0) {
        platform_busy_wait_us(duration_us);
    } else {
        for (uint32_t waited = 0;;) {
            platform_gpio_write(pulse->port, pulse->pin,
                                !platform_gpio_read(pulse->port, pulse->pin));
            const uint32_t step = duration_us - waited < pulse->half_period_us
                                      ? duration_us - waited
                                      : pulse->half_period_us;
            platform_busy_wait_us(step);
            waited += step;
            if (waited >= duration_us) break;
        }
    }
    ctl.busy = false;
    ctl.flags |= FLAG_EOP;
    OS_EXIT_CRITICAL();
}

PlatformFlashStatus record(host::FlashOperation::Kind kind, uint32_t address, uint32_t data,
                           PlatformFlashStatus result) {
    if (ctl.recording) ctl.trace.push_back({kind, address, data, host::irq_masked(), result});
    return result;
}

PlatformFlashStatus program_cells(uint32_t address, uint32_t data, uint32_t bytes) {
    PlatformFlashStatus st = begin_operation();
    if (st != PLATFORM_FLASH_COMPLETE) return st;
    if (address < PLATFORM_FLASH_BASE ||
        address - PLATFORM_FLASH_BASE > PLATFORM_FLASH_SIZE - bytes)
        return fail(FLAG_WRPERR);
    if (address % bytes != 0) return fail(FLAG_PGAERR);
    uint8_t* cell = ctl.image + (address - PLATFORM_FLASH_BASE);
    for (uint32_t i = 0; i < bytes; ++i) cell[i] &= static_cast<uint8_t>(data >> (8 * i));
    finish_operation(program_time_us(ctl.times));
    return PLATFORM_FLASH_COMPLETE;
}

PlatformFlashStatus erase(uint16_t sector, PlatformFlashVoltage range,
                          const PlatformFlashBusyPulse* pulse) {
    PlatformFlashStatus st = begin_operation();
    if (st != PLATFORM_FLASH_COMPLETE) return st;
    if (sector >= PLATFORM_FLASH_SECTOR_COUNT) return fail(FLAG_OPERR);
    const uint32_t size = platform_flash_sector_size(sector);
    std::memset(ctl.image + platform_flash_sector_offset(sector), 0xFF, size);
    finish_erase(erase_time_us(size, range, ctl.times), pulse);
    return PLATFORM_FLASH_COMPLETE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The firmware's side

const volatile uint8_t* platform_flash_address(uint32_t address) {
    if (address < PLATFORM_FLASH_BASE || address - PLATFORM_FLASH_BASE >= PLATFORM_FLASH_SIZE) {
        // A read outside the flash is a bus fault on the board: a firmware fault, never data.
        std::fprintf(stderr, "internal flash: read outside the flash at 0x%08X\n",
                     static_cast<unsigned>(address));
        std::abort();
    }
    return image() + (address - PLATFORM_FLASH_BASE);
}

void platform_flash_unlock() {
    ctl.locked = false;
}
void platform_flash_lock() {
    ctl.locked = true;
}
void platform_flash_clear_flags() {
    ctl.flags = 0;
}

PlatformFlashStatus platform_flash_status() {
    if (ctl.busy) return PLATFORM_FLASH_BUSY;
    return status_of(ctl.flags);
}

PlatformFlashStatus platform_flash_erase_sector(uint16_t sector, PlatformFlashVoltage range,
                                                const PlatformFlashBusyPulse* pulse) {
    return record(host::FlashOperation::ERASE, sector, range, erase(sector, range, pulse));
}

PlatformFlashStatus platform_flash_program_halfword(uint32_t address, uint16_t data) {
    return record(host::FlashOperation::PROGRAM_HALFWORD, address, data,
                  program_cells(address, data, 2));
}

PlatformFlashStatus platform_flash_program_word(uint32_t address, uint32_t data) {
    return record(host::FlashOperation::PROGRAM_WORD, address, data,
                  program_cells(address, data, 4));
}

void platform_flash_data_cache_disable() {
    ctl.data_cache = false;
}
void platform_flash_data_cache_enable() {
    ctl.data_cache = true;
}

void platform_data_barrier() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
void platform_instruction_barrier() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------------------------
// The host's side

namespace host {

bool internal_flash_open(std::string* error) {
    follow_data_dir();
    if (!ctl.opened) {
        ctl.opened = true;
        const char* dir = data_dir();
        ctl.opened_dir = dir != nullptr ? dir : "";
        if (dir != nullptr && dir[0] != '\0') {
            ctl.open_ok =
                open_file_image(std::string(dir) + "/" + INTERNAL_FLASH_FILE, &ctl.open_error);
        } else {
            open_memory_image();
            ctl.in_memory = true;
            ctl.open_ok = true;
        }
    }
    if (!ctl.open_ok && error != nullptr) *error = ctl.open_error;
    return ctl.open_ok;
}

uint8_t* internal_flash_image() {
    return image();
}

void internal_flash_erase_all() {
    std::memset(image(), 0xFF, PLATFORM_FLASH_SIZE);
}

uint64_t internal_flash_operation_count() {
    return ctl.operations;
}

void internal_flash_cut_power_at(uint64_t k) {
    ctl.cut_at = k == 0 ? 0 : ctl.operations + k;
}

void internal_flash_fail_operation_at(uint64_t k, PlatformFlashStatus status) {
    ctl.fail_at = k == 0 ? 0 : ctl.operations + k;
    ctl.fail_status = status;
}

void internal_flash_set_operation_hook(FlashOperationHook hook, void* ctx) {
    ctl.hook = hook;
    ctl.hook_ctx = ctx;
}

PlatformFlashStatus internal_flash_host_erase_sector(uint16_t sector) {
    if (count_operation()) return ctl.fail_status;
    if (sector >= PLATFORM_FLASH_SECTOR_COUNT) return PLATFORM_FLASH_ERROR_OPERATION;
    std::memset(ctl.image + platform_flash_sector_offset(sector), 0xFF,
                platform_flash_sector_size(sector));
    return PLATFORM_FLASH_COMPLETE;
}

PlatformFlashStatus internal_flash_host_program(uint32_t address, const uint8_t* data, uint32_t n) {
    if (address < PLATFORM_FLASH_BASE || address % 4 != 0 || n % 4 != 0 ||
        address - PLATFORM_FLASH_BASE > PLATFORM_FLASH_SIZE - n)
        return PLATFORM_FLASH_ERROR_PGA;
    for (uint32_t i = 0; i < n; i += 4) {
        if (count_operation()) return ctl.fail_status;
        uint8_t* cell = ctl.image + (address - PLATFORM_FLASH_BASE) + i;
        for (uint32_t b = 0; b < 4; ++b) cell[b] &= data[i + b];
    }
    return PLATFORM_FLASH_COMPLETE;
}

void internal_flash_set_times(FlashTimes times) {
    ctl.times = times;
}

void internal_flash_record_operations(bool on) {
    ctl.recording = on;
    ctl.trace.clear();
}

const std::vector<FlashOperation>& internal_flash_operations() {
    return ctl.trace;
}

bool internal_flash_locked() {
    return ctl.locked;
}
bool internal_flash_data_cache_enabled() {
    return ctl.data_cache;
}

}  // namespace host
