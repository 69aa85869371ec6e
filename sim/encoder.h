// A multi-turn absolute encoder on the motor shaft of an axis drive, on its own RS-485 bus as
// Modbus device 1. It answers the read of its nine registers from 0x40 (status, 17-bit
// position within the turn, turn count, alarm) with the position of the axis it is coupled to,
// and takes the set-zero command (write 1 to register 0x22), after which the present shaft
// position reads as zero.
//
// It faces the motor, so it counts the shaft's forward turns downwards: the firmware's axis
// angle, minus the counted angle through the gear ratio, then equals the drive's axis angle.
// Turn counts are 18-bit two's complement (bit 17 the sign), the position 17 bits.
#pragma once

#include <cstdint>

#include "platform/host/uart.h"
#include "sim/axis.h"
#include "sim/model.h"

namespace sim {

constexpr uint32_t ENCODER_BAUD = 115200;
// Time from the query's last stop bit to the first byte of the answer.
constexpr uint64_t ENCODER_ANSWER_DELAY_US = 300;
constexpr uint32_t ENCODER_COUNTS_PER_TURN = 131072;

// What survives a reset of the board: the zero the encoder was set to, in shaft turns.
struct EncoderState {
    double zero_turns;
    uint32_t queries;  // queries answered
    uint32_t set_zero;
};

class Encoder : public Model {
  public:
    // The encoder's UART line (its transceiver is the board's).
    static Wiring wiring(PlatformUart uart) {
        Wiring w;
        w.uart = uart;
        return w;
    }
    // `name` keys the persistent state.
    explicit Encoder(const char* name) : name_(name) {}
    // The axis whose shaft it reads; set before the first boot.
    void couple(const AxisPosition* axis) { axis_ = axis; }
    // A pulled cable: the encoder hears nothing and answers nothing while false.
    void set_connected(bool connected) { connected_ = connected; }
    bool connected() const { return connected_; }
    void attach(const Wiring& wiring) override;

    // The counts it would answer now: turns (signed) and the position within the turn.
    void reading(int32_t* turns, uint32_t* position) const;
    EncoderState& state() const;

  private:
    static void from_board(void* ctx, uint8_t byte);
    static void answer(void* ctx);

    const char* name_;
    const AxisPosition* axis_ = nullptr;
    bool connected_ = true;
    // per boot
    PlatformUart uart_ = UART_5;
    uint8_t window_[8] = {};
    uint32_t seen_ = 0;
    uint8_t pending_ = 0;  // 0 none, 1 read, 2 set zero
    uint8_t echo_[8] = {};
};

}  // namespace sim
