// The far end of a serial line where something outside the board listens and talks: a field
// master on the wired bus, a service laptop on the RS-485 service line, a test. Bytes from the
// board go to the sink the program sets; what the outside sends reaches the board at the
// line's rate.
#pragma once

#include <cstdint>

#include "platform/host/uart.h"
#include "sim/model.h"

namespace sim {

class LineEnd : public Model {
  public:
    static Wiring wiring(PlatformUart uart) {
        Wiring w;
        w.uart = uart;
        return w;
    }
    explicit LineEnd(uint32_t baud) : baud_(baud) {}
    // Kept across boots.
    void set_sink(host::LineSink sink, void* ctx) {
        sink_ = sink;
        sink_ctx_ = ctx;
    }
    void attach(const Wiring& wiring) override;
    // Bytes from outside, queued on the line after anything sent before.
    void send(const uint8_t* data, uint32_t n);
    uint32_t baud() const { return baud_; }

  private:
    static void from_board(void* ctx, uint8_t byte);
    uint32_t baud_;
    host::LineSink sink_ = nullptr;
    void* sink_ctx_ = nullptr;
    int uart_ = kNoLine;
};

}  // namespace sim
