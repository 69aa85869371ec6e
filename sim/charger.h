// The battery charger chip on the software I2C bus, at address 0x6C: it watches SCL and SDA,
// decodes start and stop conditions and bits, acknowledges its own address, keeps a register
// pointer (16-bit address, low byte first, incremented per data byte) and 8-bit registers,
// and answers reads bit by bit. It may stretch the clock: after each byte it acknowledges it
// holds SCL low for a while before letting the master go on.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/model.h"

namespace sim {

constexpr uint8_t CHARGER_ADDRESS = 0x6C;

class Charger : public Model {
  public:
    // pins[0] SDA, pins[1] SCL.
    static Wiring wiring(Pin sda, Pin scl) {
        Wiring w;
        w.pins[0] = sda;
        w.pins[1] = scl;
        return w;
    }
    void attach(const Wiring& wiring) override;

    void set_present(bool present) { present_ = present; }
    // Clock stretching after each acknowledged byte (0: none).
    void set_stretch_us(uint32_t us) { stretch_us_ = us; }
    uint8_t reg(uint16_t address) const { return regs_[address]; }
    void set_reg(uint16_t address, uint8_t value) { regs_[address] = value; }
    // What the chip saw on the bus since `clear_heard`: every byte the master sent (address
    // bytes included), kStart at each start condition, kStop at each stop.
    static constexpr int kStart = -1, kStop = -2;
    const std::vector<int>& heard() const { return heard_; }
    void clear_heard() { heard_.clear(); }
    uint32_t stretches() const { return stretches_; }

  private:
    static constexpr uint32_t kRegs = 65536;
    enum class Phase : uint8_t { kIdle, kAddress, kWrite, kRead, kIgnore };
    static void on_sda(void* ctx, bool);
    static void on_scl(void* ctx, bool);
    static void release_clock(void* ctx);
    void sample();
    void rising();
    void falling();
    void byte_done();
    void drive_sda(bool low);
    bool sda() const;
    bool scl() const;

    bool present_ = true;
    uint32_t stretch_us_ = 0;
    uint8_t regs_[kRegs] = {};
    std::vector<int> heard_;
    uint32_t stretches_ = 0;
    // per boot
    Pin sda_{}, scl_{};
    bool last_sda_ = true, last_scl_ = true;
    Phase phase_ = Phase::kIdle;
    uint8_t shift_ = 0;
    int bit_ = 0;          // bits of the current byte seen (0..8), 8 = the acknowledge slot
    bool acking_ = false;  // we pull SDA in the acknowledge slot
    bool master_acked_ = false;
    int write_index_ = 0;  // data bytes of a write: 0, 1 the pointer, then values
    uint16_t pointer_ = 0;
    bool stretching_ = false;
};

}  // namespace sim
