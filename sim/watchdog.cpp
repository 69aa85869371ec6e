#include "sim/watchdog.h"

#include "platform/host/board.h"
#include "platform/host/machine.h"

namespace sim {

void ExternalWatchdog::attach(const Wiring& wiring) {
    last_edge_us_ = host::now_us();
    host::observe_pin(wiring.pins[0].port, wiring.pins[0].pin, on_edge, this);
    host::schedule_event(host::now_us() + WATCHDOG_TIMEOUT_US, check, this);
}

void ExternalWatchdog::on_edge(void* ctx, bool) {
    static_cast<ExternalWatchdog*>(ctx)->last_edge_us_ = host::now_us();
}

void ExternalWatchdog::check(void* ctx) {
    auto* self = static_cast<ExternalWatchdog*>(ctx);
    const uint64_t due = self->last_edge_us_ + WATCHDOG_TIMEOUT_US;
    if (host::now_us() >= due) host::reset_board(RESET_FLAG_PIN);
    host::schedule_event(due, check, self);
}

}  // namespace sim
