// The external watchdog chip (TPS3823 class): it watches its pulse line and pulls the reset
// pin when the line has not changed level for longer than its time-out.
#pragma once

#include <cstdint>

#include "sim/model.h"

namespace sim {

// Time-out of the external watchdog: a pulse line that stays at one level longer than this
// resets the board (the typical time-out of TPS3823-class supervisors; longer than the
// second a 128 KB sector erase runs with interrupts off).
constexpr uint64_t WATCHDOG_TIMEOUT_US = 1600000;

class ExternalWatchdog : public Model {
  public:
    // pins[0]: the pulse input.
    static Wiring wiring(Pin pulse) {
        Wiring w;
        w.pins[0] = pulse;
        return w;
    }
    // The watchdog's timer starts afresh with every reset of the board.
    void attach(const Wiring& wiring) override;

  private:
    static void check(void* ctx);
    Pin pulse_;
    uint64_t attached_us_ = 0;
};

}  // namespace sim
