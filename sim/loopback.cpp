/*
 * Echoes each byte the board sends back to the board at the plug's baud, counting bytes since this
 * boot's attach.
 */
#include "sim/loopback.h"

namespace sim {

void LoopbackPlug::attach(const Wiring& wiring) {
    uart_ = wiring.uart;
    looped_ = 0;
    host::uart_connect(static_cast<PlatformUart>(uart_), from_board, this);
}

void LoopbackPlug::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<LoopbackPlug*>(ctx);
    ++self->looped_;
    host::uart_peer_send(static_cast<PlatformUart>(self->uart_), &byte, 1, self->baud_);
}

}  // namespace sim
