/*
 * Parses the field script's world lines into records kept in g_lines; a record's index is the id
 * the host script keeps for the line. apply runs at each action's instant inside the medium: it
 * updates the weather the status line shows and starts polls through the hook from
 * set_poll_master. unit_actions turns the whole time-ordered script into each unit's own list
 * beforehand, making each gust two wind changes per unit, timed by when the front reaches it.
 * field_script_world must come first, since it sets the layout and clears the lines.
 */
#include "programs/vanefield/script.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "programs/master/wire.h"

namespace field {

namespace {

// One world line of the script as parsed.
struct Line {
    enum Kind { kAll, kUnit, kCut, kGust, kRain, kPoll } kind = kAll;
    // A board index, one less than the layout's station number.
    int unit = -1;  // board index
    sim::WorldAction world;
    uint64_t off_us = 0;
    double gust_ms = 0, from_deg = 0, speed_ms = 0;
    // 600 s unless the gust line gives for SECONDS.
    uint64_t gust_us = 600000000;
    bool rain = false;
    PollPlan poll;
};

const Layout* g_layout = nullptr;
void (*g_poll)(const PollPlan&) = nullptr;

FieldWeather g_weather;

// The whole word must parse and fall in [low, high]. The negated comparisons also reject NaN, so
// "12abc" and "nan" both fail.
bool number(const std::string& w, double low, double high, double* out) {
    if (w.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(w.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(v >= low) || !(v <= high)) return false;
    *out = v;
    return true;
}

// poll ADDRESSES START COUNT [cycles N] [gap SECONDS]
bool parse_poll(const std::vector<std::string>& w, PollPlan* p, std::string* error) {
    auto bad = [&] {
        *error =
            "poll takes ADDRESSES START COUNT [cycles N] [gap SECONDS] (addresses like 1-50,60; "
            "1 to 125 registers; a gap of 0 to 10 s)";
        return false;
    };
    // 4, 6 or 8 words: poll and its three arguments, plus up to two option pairs. A repeated
    // option overwrites the earlier one.
    if (w.size() < 4 || w.size() > 8 || w.size() % 2 != 0) return bad();
    if (!master::parse_addresses(w[1], &p->addresses)) return bad();
    double start = 0, count = 0;
    if (!number(w[2], 0, 65535, &start) || !number(w[3], 1, 125, &count)) return bad();
    // The casts truncate, so a start of 2.7 becomes 2.
    p->start = static_cast<uint16_t>(start);
    p->count = static_cast<uint16_t>(count);
    for (size_t i = 4; i + 1 < w.size(); i += 2) {
        double v = 0;
        if (w[i] == "cycles" && number(w[i + 1], 1, 1e6, &v))
            p->cycles = static_cast<uint32_t>(v);
        else if (w[i] == "gap" && number(w[i + 1], 0, 10, &v))
            p->gap_us = static_cast<uint64_t>(std::llround(v * 1e6));
        else
            return bad();
    }
    return true;
}
std::vector<Line> g_lines;
// Splits the line on whitespace, stores one record and returns its index as the id.
bool parse(const std::string& words, uint32_t* id, std::string* error) {
    std::istringstream in(words);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    Line l;
    auto rest = [&](size_t from) {
        std::string s;
        for (size_t i = from; i < w.size(); ++i) s += (s.empty() ? "" : " ") + w[i];
        return s;
    };
    if (w.empty()) {
        *error = "an empty world action";
        return false;
    }
    if (w[0] == "unit") {
        if (w.size() < 3) {
            *error = "unit takes NAME world ACTION or NAME power cut [SECONDS]";
            return false;
        }
        const int station = find_station(*g_layout, w[1]);
        if (station <= 0) {
            *error = "no unit named " + w[1] + " in the layout";
            return false;
        }
        // find_station counts stations from 1 and gives 0 or less for an unknown name.
        l.unit = station - 1;
        if (w[2] == "world") {
            l.kind = Line::kUnit;
            if (!sim::parse_world_action(rest(3), &l.world, error)) return false;
        } else if (w[2] == "power" && w.size() >= 4 && w[3] == "cut" && w.size() <= 5) {
            l.kind = Line::kCut;
            double s = 0;
            if (w.size() == 5) {
                if (!number(w[4], 0, 366.0 * 86400, &s)) {
                    *error = "power cut takes the seconds the power stays off";
                    return false;
                }
                // At most 366 days off.
                l.off_us = static_cast<uint64_t>(std::llround(s * 1e6));
            }
        } else {
            *error = "unit takes NAME world ACTION or NAME power cut [SECONDS]";
            return false;
        }
    } else if (w[0] == "world") {
        // `world` itself is taken by the links; this is `world world ...`.
        *error = "world takes an action, not world";
        return false;
    } else if (w[0] == "gust") {
        l.kind = Line::kGust;
        double seconds = 600;
        // Either "gust 12 from 270 speed 5" (6 words) or the same with "for 300" (8 words).
        const bool shape = (w.size() == 6 || w.size() == 8) && w[2] == "from" && w[4] == "speed" &&
                           (w.size() == 6 || w[6] == "for");
        if (!shape || !number(w[1], 0, 100, &l.gust_ms) || !number(w[3], 0, 360, &l.from_deg) ||
            !number(w[5], 0.1, 1000, &l.speed_ms) ||
            (w.size() == 8 && !number(w[7], 0.001, 86400, &seconds))) {
            *error =
                "gust takes M/S from DEGREES speed M/S [for SECONDS] (wind 0 to 100 m/s, the "
                "bearing it comes from, its speed across the field)";
            return false;
        }
        l.gust_us = static_cast<uint64_t>(std::llround(seconds * 1e6));
    } else if (w[0] == "poll") {
        l.kind = Line::kPoll;
        if (!parse_poll(w, &l.poll, error)) return false;
    } else if (w[0] == "rain") {
        l.kind = Line::kRain;
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
            *error = "rain takes on or off";
            return false;
        }
        l.rain = w[1] == "on";
    } else {
        // The words after `world`: the whole field's world.
        l.kind = Line::kAll;
        // Gets the whole line, since here the first word is the action itself.
        if (!sim::parse_world_action(words, &l.world, error)) return false;
    }
    *id = static_cast<uint32_t>(g_lines.size());
    g_lines.push_back(l);
    return true;
}

// The medium runs the actions at their instants: the weather it shows.
void apply(uint32_t id) {
    // Only a field-wide wind changes wind_ms; one unit's wind and the winds of gusts do not.
    const Line& l = g_lines[id];
    if (l.kind == Line::kAll && l.world.verb == sim::WorldAction::kWind)
        g_weather.wind_ms = l.world.value;
    if (l.kind == Line::kRain) g_weather.rain = l.rain;
    if (l.kind == Line::kGust) ++g_weather.gusts;
    // A poll starts only once the medium has set its hook.
    if (l.kind == Line::kPoll && g_poll) g_poll(l.poll);
}

}  // namespace

// Clears the records, so it must be called before the script is loaded. The world and its usage
// text are static, built on the first call.
const host::ScriptWorld& field_script_world(const Layout& layout) {
    g_layout = &layout;
    g_lines.clear();
    // Two of the world's actions as they stand in its table, the rest in --help.
    static const std::string usage =
        sim::world_verb_synopsis(sim::world_verbs()[sim::WorldAction::kWind]) + " | " +
        sim::world_verb_synopsis(sim::world_verbs()[sim::WorldAction::kCloud]) +
        " | ... (every unit), or unit NAME world ACTION, unit NAME power cut [SECONDS], gust M/S "
        "from DEG speed M/S [for SECONDS], rain on|off, poll ADDRESSES START COUNT [cycles N] "
        "[gap SECONDS]";
    static const host::ScriptWorld world{parse, apply, usage.c_str(), "unit gust rain poll"};
    return world;
}

std::vector<std::vector<UnitAction>> unit_actions(size_t units) {
    std::vector<std::vector<UnitAction>> out(units);
    const auto script = host::script_world_actions();  // in time order
    // The field's own wind over time, for the end of a gust.
    std::vector<std::pair<uint64_t, double>> wind;
    for (const auto& [at, id] : script) {
        const Line& l = g_lines[id];
        if (l.kind == Line::kAll && l.world.verb == sim::WorldAction::kWind)
            wind.emplace_back(at, l.world.value);
    }
    // Returns the last field-wide wind at or before t, or 0 if there is none: with 5 m/s at 10 s
    // and 8 m/s at 100 s, the wind at 50 s is 5.
    auto wind_at = [&](uint64_t t) {
        double v = 0;
        for (const auto& [at, value] : wind)
            if (at <= t) v = value;
        return v;
    };
    auto world = [](uint64_t at, const sim::WorldAction& a) {
        UnitAction u;
        u.at_us = at;
        u.world = a;
        return u;
    };
    for (const auto& [at, id] : script) {
        const Line& l = g_lines[id];
        switch (l.kind) {
            case Line::kAll:
                for (auto& list : out) list.push_back(world(at, l.world));
                break;
            case Line::kUnit:
                out[l.unit].push_back(world(at, l.world));
                break;
            case Line::kCut: {
                UnitAction u;
                u.at_us = at;
                u.kind = UnitAction::kPowerCut;
                u.off_us = l.off_us;
                out[l.unit].push_back(u);
                break;
            }
            // Rain reaches every unit as cloud 1, and its end as cloud 0.
            case Line::kRain: {
                sim::WorldAction a;
                a.verb = sim::WorldAction::kCloud;
                a.value = l.rain ? 1 : 0;
                for (auto& list : out) list.push_back(world(at, a));
                break;
            }
            // Polls run only in the medium, through apply.
            case Line::kPoll:
                break;
            case Line::kGust: {
                // The front travels away from the bearing it comes from; it reaches first the
                // unit that stands furthest upwind.
                const double to = (l.from_deg + 180.0) * M_PI / 180.0;
                const double ex = std::sin(to), ny = std::cos(to);
                double first = 0;
                for (size_t i = 0; i < units; ++i) {
                    const UnitRow& u = g_layout->units[i];
                    const double p = u.x * ex + u.y * ny;
                    // first is the smallest projection, the unit furthest upwind, which the front
                    // reaches at the action's instant.
                    if (i == 0 || p < first) first = p;
                }
                for (size_t i = 0; i < units; ++i) {
                    const UnitRow& u = g_layout->units[i];
                    const double p = u.x * ex + u.y * ny;
                    // A unit 200 m further downwind, with a front moving 5 m/s, feels the gust 40
                    // s after the first.
                    const uint64_t reach =
                        at + static_cast<uint64_t>(std::llround((p - first) / l.speed_ms * 1e6));
                    sim::WorldAction a;
                    a.verb = sim::WorldAction::kWind;
                    a.value = l.gust_ms;
                    out[i].push_back(world(reach, a));
                    // After the gust, the wind goes back to the field's wind as of the gust's end.
                    a.value = wind_at(reach + l.gust_us);
                    out[i].push_back(world(reach + l.gust_us, a));
                }
                break;
            }
        }
    }
    // The gust entries are appended out of time order. A stable sort keeps the script's order for
    // equal instants.
    for (auto& list : out)
        std::stable_sort(list.begin(), list.end(), [](const UnitAction& a, const UnitAction& b) {
            return a.at_us < b.at_us;
        });
    return out;
}

void set_poll_master(void (*start)(const PollPlan&)) {
    g_poll = start;
}

const FieldWeather& field_weather() {
    return g_weather;
}

}  // namespace field
