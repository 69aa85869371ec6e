// The 64 MB serial NOR flash (GD25B512, command-compatible with the W25Q family) on an SPI
// port: identification, status register with its busy and write-enable bits, write enable and
// disable, 4-byte-address read, page program (confined to its 256-byte page: the column wraps),
// 4 KB sector erase and chip erase. Programming only clears bits; program and erase leave the
// chip busy for the part's typical times in virtual time.
//
// The contents live in `<data dir>/external-flash.bin` (64 MB, sparse) when a data directory
// is set, else in persistent board memory; either way they survive resets. Every byte is
// stored complemented, so an erased cell (0xFF) is a zero byte and an erased chip is a hole in
// the file: read a cell as `~file_byte`.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/drive.h"
#include "sim/model.h"

namespace sim {

constexpr const char* EXTERNAL_FLASH_FILE = "external-flash.bin";

struct SpiNorTiming {
    uint32_t page_program_us = 500;      // typical page program
    uint32_t sector_erase_us = 45000;    // typical 4 KB sector erase
    uint64_t chip_erase_us = 150000000;  // typical whole-chip erase of a 512 Mbit part
};

class SpiNorFlash : public Model, public host::SpiDevice {
  public:
    static constexpr uint32_t kSize = 64u << 20;
    static constexpr uint32_t kPage = 256;
    static constexpr uint32_t kSector = 4096;
    static constexpr uint32_t kJedecId = 0xC8471A;  // GigaDevice, 512 Mbit

    // Pins: 0 chip select (active low). SPI port from the wiring.
    static Wiring wiring(PlatformSpi spi, Pin chip_select) {
        Wiring w;
        w.spi = spi;
        w.pins[0] = chip_select;
        return w;
    }
    void attach(const Wiring& wiring) override;
    void select(bool selected) override;
    uint8_t exchange(uint8_t byte) override;

    // Opens the store (the file in the data directory, or board memory). False with a reason
    // when the file cannot be used. attach opens it implicitly and ends the process then.
    bool open(std::string* error);
    uint8_t read(uint32_t address);
    void read(uint32_t address, uint8_t* out, uint32_t n);
    // Host-side writes that bypass the chip's rules (tests set up contents with it).
    void poke(uint32_t address, const uint8_t* data, uint32_t n);
    void erase_all();
    // Lets go of the store (a mapped file is unmapped) and forgets the timing and the test
    // hooks: the chip as a program that has not touched it yet has it. The next access opens
    // the store again.
    void power_off();

    // Kept across boots; tests shorten the erase times.
    void set_timing(const SpiNorTiming& t) { timing_ = t; }
    const SpiNorTiming& timing() const { return timing_; }

    // Program and erase operations started in this board process.
    uint64_t operation_count() const { return operations_; }
    // The k-th program or erase from now (1 = the next) does not take effect; the board
    // restarts as after a power cut. 0 disarms. Cleared at every boot.
    void cut_power_at(uint64_t k) { cut_at_ = k ? operations_ + k : 0; }
    // The k-th program or erase from now changes nothing (a worn cell); the chip does not
    // tell. 0 disarms. Cleared at every boot.
    void fail_operation_at(uint64_t k) { fail_at_ = k ? operations_ + k : 0; }
    bool busy() const;
    // Called at the start of every program or erase (the host-side erase below included),
    // before it takes effect; returning true cuts the power there as cut_power_at does. Kept
    // across boots; null removes it.
    using OperationHook = bool (*)(void* ctx);
    void set_operation_hook(OperationHook hook, void* ctx) {
        hook_ = hook;
        hook_ctx_ = ctx;
    }
    // A 4 KB sector erase by the host (the boot loader stand-in, before the firmware runs):
    // counted as an operation with the same hooks, taking no virtual time. False when a
    // fail-the-k-th hook made it change nothing.
    bool host_erase_sector(uint32_t address);

  private:
    enum class Cmd : uint8_t { kNone, kIgnore, kId, kStatus, kRead, kProgram, kErase, kOther };
    void begin(uint8_t opcode);
    void finish();
    bool start_operation();
    void erase_range(uint32_t address, uint32_t n);

    uint8_t* cells_ = nullptr;  // complemented contents
    bool opened_ = false;
    std::string opened_dir_;
    bool open_ok_ = false;
    std::string open_error_;
    SpiNorTiming timing_{};

    // Per boot of the board (the chip powers up with the board in this model).
    bool selected_ = false;
    Cmd cmd_ = Cmd::kNone;
    uint8_t opcode_ = 0;
    uint32_t count_ = 0;  // bytes of the command so far, opcode included
    uint32_t address_ = 0;
    bool write_enabled_ = false;
    uint64_t busy_until_us_ = 0;
    uint8_t page_[kPage] = {};
    bool page_touched_[kPage] = {};
    uint32_t page_bytes_ = 0;
    uint64_t operations_ = 0;
    uint64_t cut_at_ = 0;
    uint64_t fail_at_ = 0;
    OperationHook hook_ = nullptr;
    void* hook_ctx_ = nullptr;
};

}  // namespace sim
