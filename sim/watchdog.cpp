// The external watchdog chip: it watches the pulse line PG7 and pulls the reset pin when the
// line has not changed level for longer than its time-out.
#include "platform/host/board.h"
#include "platform/host/machine.h"

namespace host {

namespace {

struct Watchdog {
    uint64_t last_edge_us;
};
Watchdog g_wd;

void on_edge(void*, bool) {
    g_wd.last_edge_us = now_us();
}

void check(void*) {
    uint64_t due = g_wd.last_edge_us + WATCHDOG_TIMEOUT_US;
    if (now_us() >= due) reset_board(RESET_FLAG_PIN);
    schedule_event(due, check, nullptr);
}

}  // namespace

// The watchdog's timer starts afresh with every reset of the board.
void attach_external_watchdog() {
    g_wd.last_edge_us = now_us();
    observe_pin(GPIO_G, 7, on_edge, nullptr);
    schedule_event(now_us() + WATCHDOG_TIMEOUT_US, check, nullptr);
}

}  // namespace host
