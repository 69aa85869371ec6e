/*
 * Models the external watchdog: attaching arms a self-rescheduling check. Each check resets the
 * board with the pin-reset flag once the time-out has passed since the later of the last pulse
 * edge and the attach, then re-arms at that deadline.
 */
#include "sim/watchdog.h"

#include "platform/host/board.h"
#include "platform/host/machine.h"

namespace sim {

void ExternalWatchdog::attach(const Wiring& wiring) {
    pulse_ = wiring.pins[0];
    attached_us_ = host::now_us();
    host::time_pin_edges(pulse_.port, pulse_.pin);
    host::schedule_event(host::now_us() + timeout_us_, check, this);
}

void ExternalWatchdog::check(void* ctx) {
    auto* self = static_cast<ExternalWatchdog*>(ctx);
    // The pulse line's last change since this boot: the machine times its edges.
    const uint64_t edge = host::pin_last_edge_us(self->pulse_.port, self->pulse_.pin);
    // An edge from before this attach counts for nothing. Example: attach at 5 000 000 µs with no
    // edge since gives a deadline of 6 600 000 µs.
    const uint64_t last = edge > self->attached_us_ ? edge : self->attached_us_;
    const uint64_t due = last + self->timeout_us_;
    if (host::now_us() >= due) host::reset_board(RESET_FLAG_PIN);
    host::schedule_event(due, check, self);
}

}  // namespace sim
