#include "sim/world_actions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "platform/host/machine.h"
#include "sim/sky.h"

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
    return "wind M/S | seize AXIS on|off | slip AXIS on|off | reverse AXIS on|off | "
           "encoder AXIS pulled|plugged | supply VOLTS | battery VOLTS | "
           "temperature board|battery DEGC | cloud on|off (AXIS: elevation, azimuth, 0 or 1)";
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
    // One number within [low, high] and nothing after it.
    auto number = [&](const std::string& w, const std::string& more, double low, double high,
                      const char* what) {
        char* end = nullptr;
        errno = 0;
        act.value = std::strtod(w.c_str(), &end);
        if (w.empty() || *end != '\0' || errno != 0 || !(act.value >= low) ||
            !(act.value <= high) || !more.empty()) {
            *error = what;
            return false;
        }
        return true;
    };
    if (verb == "wind" || verb == "supply" || verb == "battery") {
        bool ok;
        if (verb == "wind") {
            act.verb = WorldAction::kWind;
            ok = number(a, b, 0, 100, "wind takes a speed of 0 to 100 m/s");
        } else if (verb == "supply") {
            act.verb = WorldAction::kSupply;
            ok = number(a, b, 0, 40, "supply takes the motor supply, 0 to 40 V");
        } else {
            act.verb = WorldAction::kBattery;
            ok = number(a, b, 0, 36, "battery takes the battery voltage, 0 to 36 V");
        }
        if (ok) *out = act;
        return ok;
    }
    if (verb == "temperature") {
        act.verb = WorldAction::kTemperature;
        if (a == "board")
            act.axis = 0;
        else if (a == "battery")
            act.axis = 1;
        else {
            *error = "temperature needs board or battery";
            return false;
        }
        if (!number(b, extra, -30, 100, "temperature takes -30 to 100 degC")) return false;
        *out = act;
        return true;
    }
    if (verb == "cloud") {
        act.verb = WorldAction::kCloud;
        if ((a != "on" && a != "off") || !b.empty()) {
            *error = "cloud needs on or off";
            return false;
        }
        act.value = a == "on" ? 1 : 0;
        *out = act;
        return true;
    }
    if (verb == "encoder") {
        act.verb = WorldAction::kEncoder;
        if (!parse_axis(a, &act.axis)) {
            *error = "encoder needs an axis (elevation, azimuth, 0 or 1)";
            return false;
        }
        if (b != "pulled" && b != "plugged") {
            *error = "encoder " + a + " needs pulled or plugged";
            return false;
        }
        act.value = b == "plugged" ? 1 : 0;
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
        case WorldAction::kEncoder:
            (action.axis == 0 ? world.elevation_encoder : world.azimuth_encoder).set_connected(on);
            break;
        case WorldAction::kSupply: {
            // One rail feeds both bridges and the divider the firmware reads it through.
            SupplyLevels l = world.supply.levels();
            l.motor_v = action.value;
            world.supply.set(l);
            world.elevation.params().supply_v = action.value;
            world.azimuth.params().supply_v = action.value;
            break;
        }
        case WorldAction::kBattery: {
            SupplyLevels l = world.supply.levels();
            l.battery_v = action.value;
            world.supply.set(l);
            break;
        }
        case WorldAction::kTemperature: {
            SupplyLevels l = world.supply.levels();
            (action.axis == 0 ? l.board_c : l.battery_c) = action.value;
            world.supply.set(l);
            break;
        }
        case WorldAction::kCloud:
            set_sun_clouded(on);
            break;
    }
}

double wind_speed_ms() {
    return weather().wind_ms;
}

}  // namespace sim
