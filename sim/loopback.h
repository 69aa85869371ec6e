// A loop-back plug on a serial line: its transmit and receive wires joined, so every byte the
// board sends on the line comes straight back to the board's receiver.
#pragma once

#include <cstdint>

#include "platform/host/uart.h"
#include "sim/model.h"

namespace sim {

class LoopbackPlug : public Model {
  public:
    static Wiring wiring(PlatformUart uart) {
        Wiring w;
        w.uart = uart;
        return w;
    }
    explicit LoopbackPlug(uint32_t baud = 115200) : baud_(baud) {}
    void attach(const Wiring& wiring) override;
    // Bytes looped back since the board started (tests).
    uint32_t looped() const { return looped_; }

  private:
    static void from_board(void* ctx, uint8_t byte);
    uint32_t baud_;
    uint32_t looped_ = 0;
    int uart_ = kNoLine;
};

}  // namespace sim
