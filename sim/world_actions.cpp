#include "sim/world_actions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "platform/host/machine.h"

namespace sim {

namespace {

struct Weather {
    double wind_ms;
};
Weather& weather() {
    return host::persistent<Weather>("world-weather");
}

bool parse_axis(const std::string& w, int* axis) {
    if (w == "elevation" || w == "0") {
        *axis = 0;
        return true;
    }
    if (w == "azimuth" || w == "1") {
        *axis = 1;
        return true;
    }
    return false;
}

BldcMotor& motor(SolvaneWorld& world, int axis) {
    return axis == 0 ? world.elevation : world.azimuth;
}

}  // namespace

const char* world_action_usage() {
    return "wind M/S | seize AXIS on|off | slip AXIS on|off | reverse AXIS on|off "
           "(AXIS: elevation, azimuth, 0 or 1)";
}

bool parse_world_action(const std::string& words, WorldAction* out, std::string* error) {
    std::istringstream in(words);
    std::string verb, a, b, extra;
    in >> verb >> a >> b >> extra;
    if (!extra.empty()) {
        *error = "too many words in a world action";
        return false;
    }
    WorldAction act;
    if (verb == "wind") {
        char* end = nullptr;
        errno = 0;
        act.value = std::strtod(a.c_str(), &end);
        if (a.empty() || *end != '\0' || errno != 0 || !(act.value >= 0) || act.value > 100 ||
            !b.empty()) {
            *error = "wind takes a speed of 0 to 100 m/s";
            return false;
        }
        act.verb = WorldAction::kWind;
        *out = act;
        return true;
    }
    if (verb == "seize")
        act.verb = WorldAction::kSeize;
    else if (verb == "slip")
        act.verb = WorldAction::kSlip;
    else if (verb == "reverse")
        act.verb = WorldAction::kReverse;
    else {
        *error = "unknown world action '" + verb + "'";
        return false;
    }
    if (!parse_axis(a, &act.axis)) {
        *error = verb + " needs an axis (elevation, azimuth, 0 or 1)";
        return false;
    }
    if (b != "on" && b != "off") {
        *error = verb + " " + a + " needs on or off";
        return false;
    }
    act.value = b == "on" ? 1 : 0;
    *out = act;
    return true;
}

void apply_world_action(SolvaneWorld& world, const WorldAction& action) {
    const bool on = action.value != 0;
    switch (action.verb) {
        case WorldAction::kWind: {
            weather().wind_ms = action.value;
            const double hinge = WIND_NM_PER_MS2_ELEVATION * action.value * action.value;
            world.elevation.set_wind_torque(hinge);
            world.azimuth.set_wind_torque(hinge * WIND_AZIMUTH_SHARE);
            break;
        }
        case WorldAction::kSeize:
            motor(world, action.axis).set_seized(on);
            break;
        case WorldAction::kSlip:
            motor(world, action.axis).set_slipping(on);
            break;
        case WorldAction::kReverse:
            motor(world, action.axis).params().leads_swapped = on;
            break;
    }
}

double wind_speed_ms() {
    return weather().wind_ms;
}

}  // namespace sim
