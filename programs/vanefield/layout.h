// The layout of a field: where its master's radio and each of its controllers stand, how far
// their radios carry, what their modules are set to and what each controller is configured with
// when it is installed, and what the channel is like.
//
//   # a comment
//   site LAT LON [TZ]                      where the field is (default: the main configuration's
//                                          plant, UTC+8)
//   air [rate=BIT/S] [latency=SECONDS] [loss=P]
//   defaults [range=M] [radio=ybt|jxyl] [channel=N] [net=N] [module-address=N]
//   master X Y [range=M] [radio=..] [channel=N] [net=N] [module-address=N]
//   ADDRESS X Y [name=NAME] [range=M] [radio=..] [channel=N] [net=N] [module-address=N]
//               [lat=DEG] [lon=DEG] [tz=H] [nocom=0|1] [nocom-wait=MIN]
//   link A B [on|off] [loss=P]             A, B: a unit's name, or master
//
// X and Y are metres (east, north). `defaults` holds for every row that does not say otherwise,
// wherever it stands. A unit's name is its address unless given; a second unit of the same
// address (a wiring mistake a field may well have) is named ADDRESS#2, and so on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "programs/vanefield/air.h"

namespace field {

struct UnitRow {
    int line = 0;
    uint8_t address = 1;
    std::string name;
    double x = 0, y = 0;
    double range_m = 0;
    ModuleParams module;  // as delivered
    // What the unit's configuration holds when it is installed (a fresh data directory).
    std::optional<double> latitude, longitude, time_zone;
    std::optional<int> nocom, nocom_wait_min;
};

struct Layout {
    double latitude = 31.2317066, longitude = 121.472641, time_zone = 8.0;
    Station master;
    std::vector<UnitRow> units;
    AirConfig air;
};

// Reads the layout; false with "FILE:LINE: what is wrong".
bool load_layout(const std::string& path, Layout* out, std::string* error);

// The stations of the channel: the master first, then the units in layout order.
std::vector<Station> layout_stations(const Layout& layout);

// Index of the station named `name` (the master is "master"), or -1.
int find_station(const Layout& layout, const std::string& name);

}  // namespace field
