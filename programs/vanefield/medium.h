// The medium of a field: the process that owns the radio channel and the only clock the field
// shares. It holds the master's radio module (whose line is the program's --field endpoint and
// the script's `field` link), runs the channel, paces the run, and keeps the units in step: at
// each horizon it takes the frames their modules sent, decides who hears what before the next
// one, and lets them run on. It writes the air log and the field's status lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "programs/vanefield/air.h"
#include "programs/vanefield/exchange.h"
#include "programs/vanefield/layout.h"

namespace field {

struct MediumPlan {
    const Layout* layout = nullptr;
    Exchange* exchange = nullptr;
    std::vector<pid_t> units;  // by board index
    uint64_t until_us = 0;
    double speed = 1;
    FILE* air_log = nullptr;
    uint64_t status_every_us = 0;
    FILE* field_trace = nullptr;
    uint64_t field_trace_every_us = 60000000;
    const char* program = "vanefield";
};

// The master's bytes on its radio module's line (the --field endpoint, the script).
void master_to_radio(const uint8_t* bytes, uint32_t n);

// Waits until every unit is set up. False (after telling which) when one could not start.
bool units_ready(const MediumPlan& plan);

// Runs the field until the run ends; returns the run's exit code (0, or 70 when the machine
// failed). The units are stopped and reaped before it returns.
int run_medium(const MediumPlan& plan);

// The summary of the air after the run, one line.
std::string air_summary();

// A unit's state as the status line and the field trace count it: off, starting, updating,
// faulted, or its mode's class in the mode table (tracking, stopped, wind, rain, manual,
// protective, service).
const char* unit_category(const BoardState& s);

}  // namespace field
