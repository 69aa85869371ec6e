/*
 * Reads, describes and applies world actions from one table, kVerbs, whose rows hold each verb's
 * name, its argument words or numeric ranges, its help and its act function. parse_world_action
 * splits the text, finds the row by name and feeds each word to take(). apply_world_action indexes
 * the row by the action's verb, and the static_asserts keep the verb equal to the row number. The
 * usage line and the help list are built from the same rows. A new verb needs an enum value, a row
 * in enum order and an act function.
 */
#include "sim/world_actions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/host/machine.h"
#include "sim/sky.h"

namespace sim {

namespace {

struct Weather {
    double wind_ms;
};
// The wind speed is kept in the machine's store under this key and read back by wind_speed_ms.
Weather& weather() {
    return host::persistent<Weather>("world-weather");
}

BldcMotor& motor(SolvaneWorld& world, int axis) {
    // Axis 0 picks elevation; any other number picks azimuth.
    return axis == 0 ? world.elevation : world.azimuth;
}

// What each verb does to the world.
void act_wind(SolvaneWorld& world, const WorldAction& a) {
    weather().wind_ms = a.value;
    // Torque grows with the square of the speed: 10 m/s gives 0.35 × 100 = 35 N m on the elevation
    // hinge and 8.75 N m on azimuth.
    const double hinge = WIND_NM_PER_MS2_ELEVATION * a.value * a.value;
    world.elevation.set_wind_torque(hinge);
    world.azimuth.set_wind_torque(hinge * WIND_AZIMUTH_SHARE);
}
void act_seize(SolvaneWorld& world, const WorldAction& a) {
    motor(world, a.axis).set_seized(a.value != 0);
}
void act_slip(SolvaneWorld& world, const WorldAction& a) {
    motor(world, a.axis).set_slipping(a.value != 0);
}
void act_reverse(SolvaneWorld& world, const WorldAction& a) {
    motor(world, a.axis).params().leads_swapped = a.value != 0;
}
void act_encoder(SolvaneWorld& world, const WorldAction& a) {
    (a.axis == 0 ? world.elevation_encoder : world.azimuth_encoder).set_connected(a.value != 0);
}
void act_supply(SolvaneWorld& world, const WorldAction& a) {
    // One rail feeds both bridges and the divider the firmware reads it through.
    SupplyLevels l = world.supply.levels();
    l.motor_v = a.value;
    world.supply.set(l);
    world.elevation.params().supply_v = a.value;
    world.azimuth.params().supply_v = a.value;
}
void act_battery(SolvaneWorld& world, const WorldAction& a) {
    // The other levels are read back first, so only the battery voltage changes.
    SupplyLevels l = world.supply.levels();
    l.battery_v = a.value;
    world.supply.set(l);
}
void act_temperature(SolvaneWorld& world, const WorldAction& a) {
    SupplyLevels l = world.supply.levels();
    (a.axis == 0 ? l.board_c : l.battery_c) = a.value;
    world.supply.set(l);
}
void act_cloud(SolvaneWorld&, const WorldAction& a) {
    set_sun_clouded(a.value != 0);
}

// "0" and "1" are matched as text like the names, not parsed as numbers.
constexpr WorldWord kAxisWords[] = {{"elevation", 0}, {"azimuth", 1}, {"0", 0}, {"1", 1}};
constexpr WorldWord kOnOff[] = {{"on", 1}, {"off", 0}};
constexpr WorldWord kCable[] = {{"pulled", 0}, {"plugged", 1}};
constexpr WorldWord kSensors[] = {{"board", 0}, {"battery", 1}};

constexpr WorldArg kAxis{
    .placeholder = "AXIS", .words = kAxisWords, .noun = "an axis", .sets_axis = true};
// With no placeholder, the synopsis shows the words inline as on|off, and the chosen word's number
// goes to the action's value.
constexpr WorldArg kSwitch{.words = kOnOff};
// A number from low to high, named in messages as `what` and the range in `unit`.
constexpr WorldArg number(const char* placeholder, double low, double high, const char* what,
                          const char* unit) {
    // Fields left unset keep WorldArg's defaults; the empty word set is what marks the argument as
    // a number.
    WorldArg a;
    a.placeholder = placeholder;
    a.low = low;
    a.high = high;
    a.what = what;
    a.unit = unit;
    return a;
}

// The verbs. A row's words are read in order; a word missing, unknown or out of range is refused
// with what that word should have been, and so is a word after the last.
constexpr WorldVerb kVerbs[] = {
    {.verb = WorldAction::kWind,
     .name = "wind",
     .arity = 1,
     .args = {number("M/S", 0, 100, "a speed of ", "m/s"), {}},
     .help = "wind on the mirror",
     .note = "load on both axes",
     .act = act_wind},
    {.verb = WorldAction::kSeize,
     .name = "seize",
     .arity = 2,
     .args = {kAxis, kSwitch},
     .help = "the axis's gearbox seizes",
     .note = "off frees it",
     .act = act_seize},
    {.verb = WorldAction::kSlip,
     .name = "slip",
     .arity = 2,
     .args = {kAxis, kSwitch},
     .help = "the axis's coupling slips: the motor turns alone",
     .note = "off grips again",
     .act = act_slip},
    {.verb = WorldAction::kReverse,
     .name = "reverse",
     .arity = 2,
     .args = {kAxis, kSwitch},
     .help = "the axis motor's leads exchanged",
     .note = "off puts them back",
     .act = act_reverse},
    {.verb = WorldAction::kEncoder,
     .name = "encoder",
     .arity = 2,
     .args = {kAxis, {.words = kCable}},
     .help = "the axis encoder's cable pulled",
     .note = "plugged puts it back",
     .act = act_encoder},
    {.verb = WorldAction::kSupply,
     .name = "supply",
     .arity = 1,
     .args = {number("VOLTS", 0, 40, "the motor supply, ", "V"), {}},
     .help = "the 24 V motor supply",
     .note = "both bridges, its ADC divider",
     .act = act_supply},
    {.verb = WorldAction::kBattery,
     .name = "battery",
     .arity = 1,
     .args = {number("VOLTS", 0, 36, "the battery voltage, ", "V"), {}},
     .help = "the battery",
     .note = nullptr,
     .act = act_battery},
    {.verb = WorldAction::kTemperature,
     .name = "temperature",
     .arity = 2,
     .args = {{.words = kSensors, .sets_axis = true}, number("DEGC", -30, 100, "", "degC")},
     .help = "the board's NTC or the battery's",
     .note = nullptr,
     .act = act_temperature},
    {.verb = WorldAction::kCloud,
     .name = "cloud",
     .arity = 1,
     .args = {kSwitch, {}},
     .help = "a cloud before the sun",
     .note = "off clears it",
     .act = act_cloud},
};

constexpr bool rows_in_verb_order() {
    for (size_t i = 0; i < std::size(kVerbs); ++i) {
        // Checked at compile time: row i carries verb i, its arity fits in args, and its name
        // differs from every earlier row's.
        if (kVerbs[i].verb != i || kVerbs[i].arity > std::size(kVerbs[i].args)) return false;
        for (size_t j = 0; j < i; ++j)
            if (std::string_view(kVerbs[i].name) == kVerbs[j].name) return false;
    }
    return true;
}
static_assert(rows_in_verb_order(), "row i of the verbs' table is verb i, each with its own name");
static_assert(std::size(kVerbs) == WorldAction::kCloud + 1, "one row for every verb");

// The verb's name plus at most two argument words, so three; longer input is refused before any
// lookup.
constexpr size_t kMostWords = 1 + std::size(kVerbs[0].args);

std::string number_text(double v) {
    char b[32];
    // %g drops trailing zeros, so 100 prints as "100" and -30 as "-30".
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// "a, b or c"
std::string one_of(std::span<const WorldWord> words) {
    std::string s;
    for (size_t i = 0; i < words.size(); ++i) {
        // The last word is joined by " or ", earlier ones by ", ": the axis words give "elevation,
        // azimuth, 0 or 1".
        if (i > 0) s += i + 1 == words.size() ? " or " : ", ";
        s += words[i].word;
    }
    return s;
}

// A number's range with its unit: `0 to 100 m/s`.
std::string range_text(const WorldArg& arg) {
    return number_text(arg.low) + " to " + number_text(arg.high) + " " + arg.unit;
}

// Takes `word` for `arg` into `act`; `more`: words follow that no argument takes.
bool take(const WorldArg& arg, const std::string& word, bool more, WorldAction* act) {
    // A stray word after the last argument fails that argument even if its own word is good, so
    // the message shows what the last argument takes.
    if (more) return false;
    if (arg.words.empty()) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(word.c_str(), &end);
        // An empty word, trailing characters ("5x"), a range error ("1e999"), NaN (both
        // comparisons are false for it) or a value outside [low, high] is refused; both bounds are
        // inclusive.
        if (word.empty() || *end != '\0' || errno != 0 || !(v >= arg.low) || !(v <= arg.high))
            return false;
        act->value = v;
        return true;
    }
    for (const WorldWord& w : arg.words)
        if (word == w.word) {
            if (arg.sets_axis)
                act->axis = w.value;
            else
                act->value = w.value;
            return true;
        }
    return false;
}

// The placeholders that stand for a set of words, explained once: "AXIS: elevation, azimuth,
// 0 or 1".
std::string placeholder_words() {
    std::string s;
    for (const WorldVerb& v : kVerbs)
        for (size_t i = 0; i < v.arity; ++i) {
            const WorldArg& arg = v.args[i];
            // Numbers and word sets without a placeholder (on|off) explain themselves in the
            // synopsis.
            if (!arg.placeholder || arg.words.empty()) continue;
            const std::string line = std::string(arg.placeholder) + ": " + one_of(arg.words);
            // AXIS appears in four verbs but is listed once.
            if (s.find(line) == std::string::npos) s += (s.empty() ? "" : "; ") + line;
        }
    return s;
}

}  // namespace

std::span<const WorldVerb> world_verbs() {
    return kVerbs;
}

std::string world_verb_synopsis(const WorldVerb& verb) {
    std::string s = verb.name;
    for (size_t i = 0; i < verb.arity; ++i) {
        const WorldArg& arg = verb.args[i];
        s += " ";
        // A placeholder stands in for its words; a set without one lists its words joined by "|".
        if (arg.placeholder) {
            s += arg.placeholder;
            continue;
        }
        for (size_t w = 0; w < arg.words.size(); ++w)
            s += (w > 0 ? "|" : "") + std::string(arg.words[w].word);
    }
    return s;
}

const char* world_action_usage() {
    // Built once, on the first call; the static string keeps the returned pointer valid for the
    // rest of the program.
    static const std::string usage = [] {
        std::string s;
        for (const WorldVerb& v : kVerbs) s += (s.empty() ? "" : " | ") + world_verb_synopsis(v);
        return s + " (" + placeholder_words() + ")";
    }();
    return usage.c_str();
}

std::string world_actions_help() {
    constexpr size_t kColumn = 24;  // where the text starts, as in the options' help
    std::string s;
    for (const WorldVerb& v : kVerbs) {
        std::string line = "  " + world_verb_synopsis(v);
        // Pads the synopsis to column 24. A line of 23 characters or more breaks instead: "
        // temperature board|battery DEGC" has 32, so its help starts on the next line, indented
        // 24.
        line += line.size() < kColumn - 1 ? std::string(kColumn - line.size(), ' ')
                                          : "\n" + std::string(kColumn, ' ');
        line += v.help;
        for (size_t i = 0; i < v.arity; ++i)
            if (v.args[i].words.empty()) line += ", " + range_text(v.args[i]);
        if (v.note) line += std::string(" (") + v.note + ")";
        s += line + "\n";
    }
    return s + "  " + placeholder_words() + "\n";
}

bool parse_world_action(const std::string& words, WorldAction* out, std::string* error) {
    std::istringstream in(words);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    if (w.size() > kMostWords) {
        *error = "too many words in a world action";
        return false;
    }
    // Empty input has the name "" and is refused as "unknown world action ''".
    const std::string name = w.empty() ? "" : w[0];
    const WorldVerb* verb = nullptr;
    for (const WorldVerb& v : kVerbs)
        if (name == v.name) verb = &v;
    if (!verb) {
        *error = "unknown world action '" + name + "'";
        return false;
    }
    WorldAction act;
    act.verb = verb->verb;
    std::string said = name;  // the words so far, for a message
    for (size_t i = 0; i < verb->arity; ++i) {
        const WorldArg& arg = verb->args[i];
        // A missing word becomes "", which take() refuses, so the message says what was needed.
        const std::string word = i + 1 < w.size() ? w[i + 1] : "";
        // Example: "seize elevation on x" has four words against arity 2. At i = 1, 4 > 3, so
        // `more` is true and the last argument fails.
        const bool more = i + 1 == verb->arity && w.size() > verb->arity + 1u;
        if (!take(arg, word, more, &act)) {
            // Messages read "wind takes a speed of 0 to 100 m/s", "seize needs an axis (elevation,
            // azimuth, 0 or 1)" or "seize elevation needs on or off".
            if (arg.words.empty())
                *error = name + " takes " + arg.what + range_text(arg);
            else if (arg.noun)
                *error = said + " needs " + arg.noun + " (" + one_of(arg.words) + ")";
            else
                *error = said + " needs " + one_of(arg.words);
            return false;
        }
        // The accepted words so far, so a later message can quote the prefix.
        said += " " + word;
    }
    *out = act;
    return true;
}

void apply_world_action(SolvaneWorld& world, const WorldAction& action) {
    // A verb past the table's end does nothing.
    if (action.verb < std::size(kVerbs)) kVerbs[action.verb].act(world, action);
}

double wind_speed_ms() {
    return weather().wind_ms;
}

}  // namespace sim
