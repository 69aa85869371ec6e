// One controller of the field: the whole main-configuration board with its own world and data
// directory, run by a process of its own that starts a fresh board process at every boot (as
// the controller program does), its radio module on the field's channel through the exchange
// with the medium.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "programs/host/options.h"
#include "programs/vanefield/exchange.h"
#include "programs/vanefield/layout.h"
#include "programs/vanefield/script.h"

namespace field {

struct UnitPlan {
    uint32_t board = 0;  // index in the layout (and the exchange)
    const UnitRow* row = nullptr;
    const Layout* layout = nullptr;
    std::string data_dir;
    host::ProgramOptions report;  // the unit's own traces (status lines stay the field's)
    host::ClockChoice clock;
    std::vector<UnitAction> actions;  // in time order
    uint64_t until_us = 0;
    std::string program;  // for messages: "vanefield: unit NAME"
};

// Forks the unit's process, which opens its data directory (installing the configuration of its
// layout row when the directory is fresh), sets its calendar and runs its boards until the run
// ends. Returns the process id (the caller reaps it), or -1 with a message.
pid_t start_unit(const UnitPlan& plan, Exchange* exchange, std::string* error);

// The configuration a fresh unit is installed with, written to its internal flash before its
// first boot; untouched when the flash holds one. False with a message.
bool install_configuration(const UnitRow& row, const Layout& layout, std::string* error);

}  // namespace field
