/*
 * Bytes from the board go to the sink if one is set, and `send` does nothing until attach has
 * given the line a UART.
 */
#include "sim/line_end.h"

namespace sim {

void LineEnd::attach(const Wiring& wiring) {
    uart_ = wiring.uart;
    host::uart_connect(static_cast<PlatformUart>(uart_), from_board, this);
}

void LineEnd::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<LineEnd*>(ctx);
    if (self->sink_) self->sink_(self->sink_ctx_, byte);
}

void LineEnd::send(const uint8_t* data, uint32_t n) {
    if (uart_ != kNoLine) host::uart_peer_send(static_cast<PlatformUart>(uart_), data, n, baud_);
}

}  // namespace sim
