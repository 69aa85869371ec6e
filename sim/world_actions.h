// Things that happen to the world around a solvane board at chosen instants: the weather, faults
// of the drive train and the encoders, the supplies and temperatures the board measures. A script
// names them by words; each is state, so replaying the actions up to an instant rebuilds the world
// as it stood then (after a reset of the board, for instance).
//
// The verbs are one table (world_verbs()): each row's name, its words and their ranges, its help
// and what it does to the world. The parser, the dispatcher, the usage in messages and the list
// that the programs' --help and the README show are all read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// A word a verb takes from a fixed set, and the number it gives the action.
struct WorldWord {
    const char* word;
    int value;
};

// One word after the verb's name: one of a set of words, or a number within a range.
struct WorldArg {
    const char* placeholder = nullptr;  // in the usage (AXIS, M/S); none: the words, on|off
    std::span<const WorldWord> words;   // empty for a number
    const char* noun = nullptr;         // how a message names a set of words ("an axis")
    bool sets_axis = false;             // a word's number goes to the action's axis, else value
    double low = 0, high = 0;           // a number's range
    const char* what = "";              // how a message names the number ("a speed of ")
    const char* unit = "";              // its unit after the range
};

// One verb: `NAME ARG...`.
struct WorldVerb {
    WorldAction::Verb verb;
    const char* name;
    uint8_t arity;
    WorldArg args[2];
    const char* help;  // what it does, for the list; a number's range follows it
    const char* note;  // in brackets after the range, or null
    void (*act)(SolvaneWorld& world, const WorldAction& action);
};

// Every verb, row i for verb i.
std::span<const WorldVerb> world_verbs();
// A verb's words as the usage shows them: `seize AXIS on|off`.
std::string world_verb_synopsis(const WorldVerb& verb);

// Parses the words after "world" by the table: the verb's name, then its words, AXIS being
// elevation, azimuth, 0 or 1. False with a message.
bool parse_world_action(const std::string& words, WorldAction* out, std::string* error);
// The words a script accepts, on one line for messages: `wind M/S | seize AXIS on|off | ...`.
const char* world_action_usage();
// The verbs as a list, one line each (synopsis, then what it does), for --help and the README.
std::string world_actions_help();

// Acts on the world through the verb's row.
void apply_world_action(SolvaneWorld& world, const WorldAction& action);

// Wind on a 2 m² mirror: torque at the axis grows with the square of the speed, about
// 35 N m at 10 m/s and 140 N m at 20 m/s on the elevation hinge; the azimuth axis sees a
// quarter of it (the pressure centre sits close to its axis).
constexpr double WIND_NM_PER_MS2_ELEVATION = 0.35;
constexpr double WIND_AZIMUTH_SHARE = 0.25;
double wind_speed_ms();  // the present wind, for traces

}  // namespace sim
