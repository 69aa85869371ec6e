// Things that happen to the world around a solvane board at chosen instants: the wind on the
// mirror, a seized gearbox, a slipping coupling, a motor wired reversed, an encoder cable
// pulled, the motor supply, the battery, the temperatures and a cloud before the sun. A script
// names them by words; each is state, so replaying the actions up to an instant rebuilds the world
// as it stood then (after a reset of the board, for instance).
#pragma once

#include <string>

#include "sim/solvane_board.h"

namespace sim {

struct WorldAction {
    enum Verb : uint8_t {
        kWind,
        kSeize,
        kSlip,
        kReverse,
        kEncoder,      // value 1 plugged, 0 pulled
        kSupply,       // the 24 V motor supply, V
        kBattery,      // the battery, V
        kTemperature,  // axis 0 the board's NTC, 1 the battery's; degC
        kCloud,        // value 1 a cloud in front of the sun, 0 a clear sky
    } verb = kWind;
    int axis = 0;  // 0 elevation, 1 azimuth
    double value = 0;
};

// Parses the words after "world": `wind M/S`, `seize AXIS on|off`, `slip AXIS on|off`,
// `reverse AXIS on|off`, `encoder AXIS pulled|plugged`, `supply VOLTS` (the motor supply, 0 to
// 40), `battery VOLTS` (0 to 36), `temperature board|battery DEGC` (-30 to 100), `cloud on|off`,
// AXIS being elevation, azimuth, 0 or 1. False with a message.
bool parse_world_action(const std::string& words, WorldAction* out, std::string* error);
// The words a script accepts, for messages and --help.
const char* world_action_usage();

void apply_world_action(SolvaneWorld& world, const WorldAction& action);

// Wind on a 2 m² mirror: torque at the axis grows with the square of the speed, about
// 35 N m at 10 m/s and 140 N m at 20 m/s on the elevation hinge; the azimuth axis sees a
// quarter of it (the pressure centre sits close to its axis).
constexpr double WIND_NM_PER_MS2_ELEVATION = 0.35;
constexpr double WIND_AZIMUTH_SHARE = 0.25;
double wind_speed_ms();  // the present wind, for traces

}  // namespace sim
