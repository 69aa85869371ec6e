// What a field's script does to the world: besides the master's frames on its radio (`@T field
// HEX...`, as in the controller program's script), the weather over the whole field and what
// happens to single units:
//
//   @T world ACTION                  every unit's world
//   @T unit NAME world ACTION        one unit's world
//   @T unit NAME power cut [SECONDS] the unit's power goes, and comes back SECONDS later (at
//                                    once without them): it restarts as from a power cut
//   @T gust M/S from DEG speed M/S [for SECONDS]
//                                    a gust front: it comes from the bearing DEG (0 north, 90
//                                    east) and crosses the field at the speed given, each unit
//                                    feeling M/S for SECONDS (default 600) from the moment the
//                                    front reaches it, then the field's wind again
//   @T rain on|off                   rain over the whole field: its clouds hide the sun (the
//                                    controllers sense no rain; a master tells them, mode 0x21)
//   @T poll ADDRESSES START COUNT [cycles N] [gap SECONDS]
//                                    the master reads COUNT registers from START of each unit in
//                                    turn, the next request GAP (default 0.25 s) after an answer
//                                    or a time-out of 1 s, for N cycles (default 1); each cycle's
//                                    time goes to stdout
//
// ACTION is one of the controller's world actions: the table in sim/world_actions.cpp, which
// --help and the README list. The actions are parsed once, in the program, before the units'
// processes start; each unit then takes its own share, in time order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "programs/host/links.h"
#include "programs/master/wire.h"
#include "programs/vanefield/layout.h"
#include "sim/world_actions.h"

namespace field {

// A polling master in virtual time: what `poll` asks for.
struct PollPlan {
    std::vector<uint8_t> addresses;
    uint16_t start = 0, count = 1;
    uint32_t cycles = 1;
    uint64_t gap_us = master::kFieldGapMicroseconds;  // the quiet after each answer
};
// The medium's poller, started when the script's `poll` comes.
void set_poll_master(void (*start)(const PollPlan&));

struct UnitAction {
    uint64_t at_us = 0;
    enum Kind : uint8_t { kWorld, kPowerCut } kind = kWorld;
    sim::WorldAction world;
    uint64_t off_us = 0;  // a power cut: how long the power stays off
};

// The script's world for the serial links, over this layout. The layout must outlive the run.
const host::ScriptWorld& field_script_world(const Layout& layout);

// Once the script is loaded (with its instants): each unit's actions, in time order (board
// index as in the layout).
std::vector<std::vector<UnitAction>> unit_actions(size_t units);

// What the weather over the field is now, for the status line (the actions the medium has run).
struct FieldWeather {
    double wind_ms = 0;
    bool rain = false;
    uint32_t gusts = 0;  // gust fronts started
};
const FieldWeather& field_weather();

}  // namespace field
