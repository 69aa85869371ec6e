// The external watchdog chip (TPS3823 class): it watches its pulse line and pulls the reset
// pin when the line has not changed level for longer than its time-out.
#pragma once

#include <cstdint>

#include "sim/model.h"

namespace sim {

// Time-outs of the external watchdog: a pulse line that stays at one level longer than the
// time-out resets the board. Supervisors of this class time out after 1.6 s typically, but one
// part may do so as early as 0.9 s or as late as 2.5 s. The twin's watchdog runs at the typical
// time-out unless it is set otherwise.
constexpr uint64_t WATCHDOG_TIMEOUT_MIN_US = 900000;
constexpr uint64_t WATCHDOG_TIMEOUT_US = 1600000;
constexpr uint64_t WATCHDOG_TIMEOUT_MAX_US = 2500000;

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
    // This part's time-out (from the next attach on): the fastest or slowest of the range, or
    // anything between.
    void set_timeout_us(uint64_t us) { timeout_us_ = us; }
    uint64_t timeout_us() const { return timeout_us_; }

  private:
    static void check(void* ctx);
    Pin pulse_;
    uint64_t attached_us_ = 0;
    uint64_t timeout_us_ = WATCHDOG_TIMEOUT_US;
};

}  // namespace sim
