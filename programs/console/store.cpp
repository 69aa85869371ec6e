/*
 * Keeps what the pollers learn of each unit and channel behind one mutex and turns it into the
 * JSON the pages read. Pollers call record_answer or record_silence for each unit asked, then
 * cycle_done for the channel, which moves the counts of the cycle under way into the last-cycle
 * and total counts. class_of decides a unit's class from the roll-out flag, whether it was ever
 * heard, how many of its channel's cycles ended since its answer, and finally its mode register.
 * field_json and unit_json read the same state under the same lock, and version_ rises with the
 * changes they show.
 */
#include "programs/console/store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "programs/master/modes.h"
#include "programs/vanectl/records.h"
#include "programs/vanectl/registers.h"

namespace console {

using nlohmann::json;

namespace {

// Two consecutive registers read as one float; 0 when the vector is too short, so reading at 17
// needs at least 19 registers.
float pair(const std::vector<uint16_t>& r, size_t at) {
    return at + 1 < r.size() ? vanectl::float_from(r[at], r[at + 1]) : 0.0f;
}

// Register 3 is the high half and register 4 the low half: 0x0001 and 0x0002 give 0x00010002. It
// is 0 for a unit never heard, whose regs are empty.
uint32_t warnings_of(const std::vector<uint16_t>& r) {
    return r.size() > 4 ? static_cast<uint32_t>(r[3]) << 16 | r[4] : 0;
}

// Angles as the page shows them: two decimals, and a number JSON can carry.
double angle(float f) {
    // Non-finite values become 0 because JSON cannot carry them; 12.3456 becomes 1234.56, rounds
    // to 1235, and shows as 12.35.
    return std::isfinite(f) ? std::round(static_cast<double>(f) * 100.0) / 100.0 : 0.0;
}

// Splits the ", "-separated names into one entry each; a zero word returns an empty list without
// asking for names.
std::vector<std::string> names_of(uint32_t word) {
    std::vector<std::string> out;
    if (word == 0) return out;
    const std::string all = vanectl::warning_names(word);
    size_t p = 0;
    // The `<=` lets the last name, after the final separator, be taken: for "a, b" it pushes "a",
    // moves p to 3, pushes "b", and p becomes 6, which ends the loop.
    while (p <= all.size()) {
        size_t c = all.find(", ", p);
        if (c == std::string::npos) c = all.size();
        out.push_back(all.substr(p, c - p));
        p = c + 2;
    }
    return out;
}

// Invalid UTF-8, such as in a configured unit name, is replaced instead of making dump throw.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Only the three classes the console adds are named here; the others share values with the mode
// table's enum (checked by the header's static_assert), so the cast reaches the right name.
const char* mode_class_name(ModeClass c) {
    switch (c) {
        case ModeClass::kUpdating:
            return "updating";
        case ModeClass::kUnreachable:
            return "unreachable";
        case ModeClass::kWaiting:
            return "waiting";
        default:
            // The classes of the mode table, under its names.
            return master::mode_class_name(static_cast<master::ModeClass>(c));
    }
}

// Built once on first use; field_json uses this order for its counts.
const std::vector<ModeClass>& mode_classes() {
    static const std::vector<ModeClass> all = {
        ModeClass::kTracking,    ModeClass::kStopped,    ModeClass::kWind,    ModeClass::kRain,
        ModeClass::kManual,      ModeClass::kProtective, ModeClass::kService, ModeClass::kUpdating,
        ModeClass::kUnreachable, ModeClass::kWaiting};
    return all;
}

// The cast is sound because the first seven values match the mode table's enum one for one.
ModeClass mode_class_of(uint16_t mode) {
    return static_cast<ModeClass>(master::mode_class(mode));
}

// Both counts are clamped to at least 1: an unreachable_cycles of 0 becomes 1, so a unit must miss
// one whole cycle before it is unreachable.
Store::Store(int unreachable_cycles, double history_every, size_t history_samples)
    : unreachable_cycles_(std::max(1, unreachable_cycles)),
      history_every_(history_every),
      history_samples_(std::max<size_t>(1, history_samples)) {}

// A channel's index is its position in air_. Channels must be added before any unit on them is
// rendered, since class_of and unit_json index air_ by the unit's channel without a bound check.
void Store::add_channel(const std::string& port) {
    std::lock_guard<std::mutex> l(m_);
    air_.push_back({});
    air_.back().port = port;
}

// operator[] creates the unit or, for an id given twice, replaces its name and place while keeping
// what was recorded.
void Store::add_unit(const UnitId& id, const std::string& name, double x, double y, bool placed) {
    std::lock_guard<std::mutex> l(m_);
    UnitState& u = units_[id];
    u.id = id;
    u.name = name;
    u.x = x;
    u.y = y;
    u.placed = placed;
}

// In UnitId order: by channel, then by address.
std::vector<UnitId> Store::units() const {
    std::lock_guard<std::mutex> l(m_);
    std::vector<UnitId> out;
    for (const auto& [id, u] : units_) out.push_back(id);
    return out;
}

bool Store::has_unit(const UnitId& id) const {
    std::lock_guard<std::mutex> l(m_);
    return units_.count(id) != 0;
}

int Store::channels() const {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(air_.size());
}

// The caller must already hold m_; the pointer stays valid while the entry exists, because map
// nodes do not move.
UnitState* Store::find(const UnitId& id) {
    auto it = units_.find(id);
    return it == units_.end() ? nullptr : &it->second;
}

// An answer from an unknown unit, from a channel not yet added, or shorter than 19 registers
// changes nothing, not even the channel counts.
void Store::record_answer(const UnitId& id, const std::vector<uint16_t>& regs, double now,
                          int retries) {
    std::lock_guard<std::mutex> l(m_);
    UnitState* u = find(id);
    if (!u || regs.size() < 19 || id.channel >= static_cast<int>(air_.size())) return;
    ChannelAir& a = air_[static_cast<size_t>(id.channel)];
    ++a.now_asked;
    ++a.now_answered;
    a.now_retries += static_cast<uint64_t>(retries);
    // The version rises when the registers differ from those kept or on the first answer, so pages
    // can tell whether there is anything new to show.
    if (u->regs != regs || !u->heard) ++version_;
    u->regs.assign(regs.begin(), regs.begin() + 19);
    u->heard = true;
    u->heard_at = now;
    // The channel's count of whole cycles at answer time, which is the index of the cycle under
    // way; class_of measures missed cycles from it.
    u->heard_cycle = a.cycles;
    // Bits that went away are no longer acknowledged: when they come back, they are news.
    u->acknowledged &= warnings_of(u->regs);
    // A sample is taken when the history is empty or history_every seconds have passed: with 60
    // and answers at 0, 30 and 61, samples are taken at 0 and 61. The oldest are then dropped
    // beyond history_samples.
    if (u->history.empty() || now - u->history.back().t >= history_every_) {
        Sample s;
        s.t = now;
        s.mode = regs[2];
        s.sun_el = pair(regs, 7);
        s.sun_az = pair(regs, 9);
        s.el_target = pair(regs, 11);
        s.el = pair(regs, 13);
        s.az_target = pair(regs, 15);
        s.az = pair(regs, 17);
        u->history.push_back(s);
        while (u->history.size() > history_samples_) u->history.pop_front();
    }
}

// Counts a question that got no answer. The unit itself is untouched and the version does not
// rise; it becomes unreachable only as cycles end without an answer.
void Store::record_silence(const UnitId& id, int retries) {
    std::lock_guard<std::mutex> l(m_);
    if (!find(id) || id.channel >= static_cast<int>(air_.size())) return;
    ChannelAir& a = air_[static_cast<size_t>(id.channel)];
    ++a.now_asked;
    a.now_retries += static_cast<uint64_t>(retries);
}

// Needs at least 99 registers and keeps the vector as given; unit_json shows it only from this
// size up.
void Store::record_full(const UnitId& id, const std::vector<uint16_t>& regs, double now) {
    std::lock_guard<std::mutex> l(m_);
    UnitState* u = find(id);
    if (!u || regs.size() < 99) return;
    u->full = regs;
    u->full_at = now;
    ++version_;
}

// Only for a unit already heard (regs holding 19). It overwrites the mode and the age but not
// heard_cycle, so reachability is unchanged.
void Store::record_mode(const UnitId& id, uint16_t mode, double now) {
    std::lock_guard<std::mutex> l(m_);
    UnitState* u = find(id);
    if (!u || u->regs.size() < 19) return;
    u->regs[2] = mode;
    u->heard_at = now;
    ++version_;
}

// Closes the cycle under way. With now_asked 20 and now_answered 18, the last cycle shows 20 and
// 18, field_json's answered_share becomes 0.9, both numbers are added to the totals, and the
// running counts restart from 0.
void Store::cycle_done(int channel, double seconds) {
    std::lock_guard<std::mutex> l(m_);
    if (channel < 0 || channel >= static_cast<int>(air_.size())) return;
    ChannelAir& a = air_[static_cast<size_t>(channel)];
    ++a.cycles;
    a.last_cycle_seconds = seconds;
    a.asked += a.now_asked;
    a.answered += a.now_answered;
    a.retries += a.now_retries;
    a.cycle_asked = a.now_asked;
    a.cycle_answered = a.now_answered;
    a.cycle_retries = a.now_retries;
    a.now_asked = a.now_answered = a.now_retries = 0;
    ++version_;
}

// Marks every present warning bit as seen and returns them: 0 when none are present, including for
// a unit never heard, and nullopt for an unknown id.
std::optional<uint32_t> Store::acknowledge(const UnitId& id) {
    std::lock_guard<std::mutex> l(m_);
    UnitState* u = find(id);
    if (!u) return std::nullopt;
    const uint32_t w = warnings_of(u->regs);
    if (u->acknowledged != w) ++version_;
    u->acknowledged = w;
    return w;
}

// class_of checks updating before everything else. The note stays after updating is cleared, and
// field_json still shows it while it is non-empty.
void Store::set_updating(const UnitId& id, bool updating, const std::string& note) {
    std::lock_guard<std::mutex> l(m_);
    UnitState* u = find(id);
    if (!u) return;
    u->updating = updating;
    u->update_note = note;
    ++version_;
}

// Kept as text and returned verbatim by rollout_json, with no parsing.
void Store::set_rollout(const std::string& json_text) {
    std::lock_guard<std::mutex> l(m_);
    rollout_ = json_text;
    ++version_;
}

void Store::watch(const UnitId& id, double now) {
    std::lock_guard<std::mutex> l(m_);
    watched_[id] = now;
}

// A watch lasts 30 seconds on the caller's clock: watched at 100, it holds until just before 130.
bool Store::watched(const UnitId& id, double now) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = watched_.find(id);
    return it != watched_.end() && now - it->second < 30.0;
}

uint64_t Store::version() const {
    std::lock_guard<std::mutex> l(m_);
    return version_;
}

// The caller holds m_. A unit never heard is waiting until its channel ends its first cycle, and
// unreachable after that.
ModeClass Store::class_of(const UnitState& u) const {
    if (u.updating) return ModeClass::kUpdating;
    const ChannelAir& a = air_[static_cast<size_t>(u.id.channel)];
    if (!u.heard) return a.cycles == 0 ? ModeClass::kWaiting : ModeClass::kUnreachable;
    // Cycles that ended since its last answer, besides the one it answered in.
    const uint64_t missed = a.cycles > u.heard_cycle ? a.cycles - u.heard_cycle - 1 : 0;
    // Heard while the channel's count was 5, with the count now 8: cycles 6 and 7 ended with no
    // answer, so missed is 8 - 5 - 1 = 2, which is unreachable when the limit is 2.
    if (missed >= static_cast<uint64_t>(unreachable_cycles_)) return ModeClass::kUnreachable;
    return mode_class_of(u.regs[2]);
}

std::string Store::field_json(double now) const {
    std::lock_guard<std::mutex> l(m_);
    json j;
    j["version"] = version_;
    j["now"] = now;
    j["unreachable_after_cycles"] = unreachable_cycles_;
    std::map<ModeClass, int> counts;
    json units = json::array();
    json faults = json::array();
    for (const auto& [id, u] : units_) {
        const ModeClass c = class_of(u);
        ++counts[c];
        json x;
        x["id"] = unit_id_text(id);
        x["name"] = u.name;
        x["channel"] = id.channel;
        x["address"] = id.address;
        if (u.placed) {
            x["x"] = u.x;
            x["y"] = u.y;
        }
        x["class"] = mode_class_name(c);
        if (u.heard) {
            x["mode"] = u.regs[2];
            x["mode_name"] = vanectl::mode_name(u.regs[2]);
            x["age"] = std::round((now - u.heard_at) * 10.0) / 10.0;
            x["el"] = angle(pair(u.regs, 13));
            x["az"] = angle(pair(u.regs, 17));
        }
        const uint32_t w = warnings_of(u.regs);
        x["warnings"] = w;
        if (u.updating || !u.update_note.empty()) x["update"] = u.update_note;
        units.push_back(std::move(x));
        if (w != 0 || c == ModeClass::kUnreachable) {
            json f;
            f["id"] = unit_id_text(id);
            f["name"] = u.name;
            f["class"] = mode_class_name(c);
            f["faults"] = names_of(w);
            if (c == ModeClass::kUnreachable) f["faults"].push_back("unreachable");
            // True only when every present bit was acknowledged and the unit is reachable; an
            // unreachable unit is never marked acknowledged.
            f["acknowledged"] = (w & ~u.acknowledged) == 0 && c != ModeClass::kUnreachable;
            if (u.heard) f["age"] = std::round((now - u.heard_at) * 10.0) / 10.0;
            faults.push_back(std::move(f));
        }
    }
    // The faults that need someone first: not acknowledged before acknowledged.
    std::stable_sort(faults.begin(), faults.end(), [](const json& a, const json& b) {
        // stable_sort keeps each group in unit order.
        return !a["acknowledged"].get<bool>() && b["acknowledged"].get<bool>();
    });
    json cj = json::object();
    // counts[c] gives 0 for a class no unit has, so every class of the legend appears.
    for (ModeClass c : mode_classes()) cj[mode_class_name(c)] = counts[c];
    j["counts"] = cj;
    j["faults"] = faults;
    j["units"] = units;
    json air = json::array();
    for (size_t ch = 0; ch < air_.size(); ++ch) {
        const ChannelAir& a = air_[ch];
        json x;
        x["channel"] = ch;
        x["port"] = a.port;
        x["cycles"] = a.cycles;
        x["cycle_seconds"] = std::round(a.last_cycle_seconds * 100.0) / 100.0;
        x["asked"] = a.cycle_asked;
        x["answered"] = a.cycle_answered;
        x["retries"] = a.cycle_retries;
        // Rounded to three decimals; it is 0 when the last cycle asked nothing, which also avoids
        // dividing by zero.
        x["answered_share"] =
            a.cycle_asked ? std::round(1000.0 * a.cycle_answered / a.cycle_asked) / 1000.0 : 0.0;
        x["total_asked"] = a.asked;
        x["total_answered"] = a.answered;
        x["total_retries"] = a.retries;
        // Each channel scans every unit, so the work grows as channels times units.
        int silent = 0;
        for (const auto& [id, u] : units_)
            if (id.channel == static_cast<int>(ch) && class_of(u) == ModeClass::kUnreachable)
                ++silent;
        x["unreachable"] = silent;
        air.push_back(std::move(x));
    }
    j["air"] = air;
    return dump(j);
}

// nullopt for an unknown id. Unlike field_json, acknowledged here ignores reachability.
std::optional<std::string> Store::unit_json(const UnitId& id, double now) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = units_.find(id);
    if (it == units_.end()) return std::nullopt;
    const UnitState& u = it->second;
    const ModeClass c = class_of(u);
    json j;
    j["version"] = version_;
    j["id"] = unit_id_text(id);
    j["name"] = u.name;
    j["channel"] = id.channel;
    j["address"] = id.address;
    j["port"] = air_[static_cast<size_t>(id.channel)].port;
    j["class"] = mode_class_name(c);
    j["heard"] = u.heard;
    if (!u.update_note.empty()) j["update"] = u.update_note;
    if (u.heard) {
        const auto& r = u.regs;
        j["age"] = std::round((now - u.heard_at) * 10.0) / 10.0;
        j["mode"] = r[2];
        j["mode_label"] = vanectl::mode_label(r[2]);
        j["sun"] = {{"el", angle(pair(r, 7))}, {"az", angle(pair(r, 9))}};
        j["elevation"] = {{"target", angle(pair(r, 11))}, {"angle", angle(pair(r, 13))}};
        j["azimuth"] = {{"target", angle(pair(r, 15))}, {"angle", angle(pair(r, 17))}};
        const uint32_t w = warnings_of(r);
        j["warnings"] = w;
        j["faults"] = names_of(w);
        j["fault_lines"] = vanectl::warning_lines(w);
        j["acknowledged"] = (w & ~u.acknowledged) == 0;
    }
    // Shown only after a full read. The supply is in tenths of a volt (124 shows as 12.4);
    // register 57 holds the state of charge in its high byte and a signed temperature in its low
    // byte.
    if (u.full.size() >= 99) {
        const auto& m = u.full;
        j["full_age"] = std::round((now - u.full_at) * 10.0) / 10.0;
        j["firmware"] = vanectl::firmware_text(m[86], m[87]);
        j["supply_v"] = m[55] / 10.0;
        j["battery"] = {{"v", m[58] / 10.0},
                        {"a", static_cast<int16_t>(m[59]) / 100.0},
                        {"soc", m[57] >> 8},
                        {"temp_c", static_cast<int8_t>(m[57] & 0xFF)},
                        {"measured", false}};
        j["board_c"] = static_cast<int16_t>(m[39]);
        j["motor_a"] = {static_cast<int16_t>(m[40]) / 10.0, static_cast<int16_t>(m[42]) / 10.0};
        // The year comes from the whole of register 23, and the other fields from the low byte of
        // registers 24 to 28.
        char clock[40];
        std::snprintf(clock, sizeof clock, "%04u-%02u-%02u %02u:%02u:%02u", m[23], m[24] & 0xFF,
                      m[25] & 0xFF, m[26] & 0xFF, m[27] & 0xFF, m[28] & 0xFF);
        j["clock"] = clock;
    }
    // Parallel arrays, one per field, where the same index is the same sample.
    json h = {{"t", json::array()},         {"mode", json::array()},      {"sun_el", json::array()},
              {"sun_az", json::array()},    {"el_target", json::array()}, {"el", json::array()},
              {"az_target", json::array()}, {"az", json::array()}};
    for (const Sample& s : u.history) {
        h["t"].push_back(s.t);
        h["mode"].push_back(s.mode);
        h["sun_el"].push_back(angle(s.sun_el));
        h["sun_az"].push_back(angle(s.sun_az));
        h["el_target"].push_back(angle(s.el_target));
        h["el"].push_back(angle(s.el));
        h["az_target"].push_back(angle(s.az_target));
        h["az"].push_back(angle(s.az));
    }
    j["history"] = h;
    return dump(j);
}

std::string Store::rollout_json() const {
    std::lock_guard<std::mutex> l(m_);
    return rollout_;
}

}  // namespace console
