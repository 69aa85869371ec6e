// A firmware roll-out to many controllers on one radio channel: every controller is started and
// erases its staging flash at the same time, the packets go once to all of them by broadcast,
// then each controller in turn reports what it missed and gets it again by unicast, and is
// ended; their restarts into the image, seen in each one's event log, come last. A controller
// that fails on the way is reported with why, and the others go on without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "programs/vanectl/link.h"
#include "programs/vanectl/update.h"

namespace vanectl {

struct RolloutPlan {
    UpdatePlan update;           // the image, its type and the time-outs of each controller
    std::vector<uint8_t> units;  // the controllers, in order
    // Seconds between two broadcast packets: the packet's time on the air, the controllers'
    // line and their quiet spell before taking it (a packet that follows sooner runs into the
    // one before at every controller).
    double broadcast_gap = 0.85;
    int passes = 1;  // more passes take the controllers that failed through it again
};

struct UnitOutcome {
    uint8_t address = 0;
    bool ok = false;
    int pass = 0;         // the pass that installed it
    uint32_t resent = 0;  // packets sent again by unicast
    double restart_seconds = 0;
    std::string error;
};

struct RolloutResult {
    std::vector<UnitOutcome> units;
    uint32_t broadcasts = 0;  // packet frames sent to all
    double seconds = 0;       // from the first start to the last restart seen
};

// Runs the roll-out; progress lines (per controller and per tenth of the broadcast) to `log`.
RolloutResult run_rollout(Link& link, const RolloutPlan& plan, FILE* log);

}  // namespace vanectl
