// What the console knows of its field: the last answer of every unit with its age, a short
// history of each unit for its day plot, the channels' air health, the faults the operator has
// acknowledged and the roll-out's progress; and the JSON the pages and a SCADA read from it.
// One lock guards it all: the pollers write a unit at a time, the HTTP threads read.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "programs/console/request.h"
#include "programs/master/modes.h"

namespace console {

// What a unit is doing, as the map colours it: its mode's class in the mode table
// (programs/master/modes.h, the same values in the same order), or what the console knows
// besides.
enum class ModeClass {
    kTracking,
    kStopped,
    kWind,
    kRain,
    kManual,
    kProtective,
    kService,
    kUpdating,     // a firmware roll-out under way
    kUnreachable,  // not heard for the cycles given, or never
    kWaiting,      // not asked yet
};
const char* mode_class_name(ModeClass c);
// The mode table's classes, value for value: a unit's class is its mode's.
constexpr bool same_class(ModeClass a, master::ModeClass b) {
    return static_cast<int>(a) == static_cast<int>(b);
}
static_assert(same_class(ModeClass::kTracking, master::ModeClass::kTracking) &&
              same_class(ModeClass::kStopped, master::ModeClass::kStopped) &&
              same_class(ModeClass::kWind, master::ModeClass::kWind) &&
              same_class(ModeClass::kRain, master::ModeClass::kRain) &&
              same_class(ModeClass::kManual, master::ModeClass::kManual) &&
              same_class(ModeClass::kProtective, master::ModeClass::kProtective) &&
              same_class(ModeClass::kService, master::ModeClass::kService));
ModeClass mode_class_of(uint16_t mode);
// In the legend's order.
const std::vector<ModeClass>& mode_classes();

struct Sample {
    double t = 0;  // seconds since the epoch
    uint16_t mode = 0;
    float sun_el = 0, sun_az = 0, el_target = 0, el = 0, az_target = 0, az = 0;
};

struct UnitState {
    UnitId id;
    std::string name;
    double x = 0, y = 0;
    bool placed = false;         // x, y from the layout
    std::vector<uint16_t> regs;  // registers 0 to 18 at the last answer
    std::vector<uint16_t> full;  // registers 0 to 98 at the last full read
    double full_at = 0;
    bool heard = false;
    double heard_at = 0;        // seconds since the epoch
    uint64_t heard_cycle = 0;   // the channel's cycle of the last answer
    uint32_t acknowledged = 0;  // warning bits the operator has seen
    bool updating = false;
    std::string update_note;  // the roll-out's last word on it
    std::deque<Sample> history;
};

struct ChannelAir {
    std::string port;
    uint64_t cycles = 0;  // whole cycles done
    double last_cycle_seconds = 0;
    uint64_t asked = 0, answered = 0, retries = 0;                    // all cycles
    uint64_t cycle_asked = 0, cycle_answered = 0, cycle_retries = 0;  // the last whole cycle
    uint64_t now_asked = 0, now_answered = 0, now_retries = 0;        // the cycle under way
};

class Store {
  public:
    // A unit is unreachable when it has not answered in the last `unreachable_cycles` cycles of
    // its channel. The history keeps a sample at most every `history_every` seconds, at most
    // `history_samples` of them.
    Store(int unreachable_cycles, double history_every, size_t history_samples);

    void add_channel(const std::string& port);
    void add_unit(const UnitId& id, const std::string& name, double x, double y, bool placed);
    std::vector<UnitId> units() const;
    bool has_unit(const UnitId& id) const;
    int channels() const;

    // A poll's outcome: registers 0 to 18, or nothing; `retries` the attempts past the first.
    void record_answer(const UnitId& id, const std::vector<uint16_t>& regs, double now,
                       int retries);
    void record_silence(const UnitId& id, int retries);
    // Registers 0 to 98 (the unit's page).
    void record_full(const UnitId& id, const std::vector<uint16_t>& regs, double now);
    // A mode read back after an action: shown at once, before the next poll.
    void record_mode(const UnitId& id, uint16_t mode, double now);
    void cycle_done(int channel, double seconds);

    // The operator has seen the unit's present faults: they stay listed, marked so, until a
    // new one comes. Returns the faults acknowledged (0: none were present).
    std::optional<uint32_t> acknowledge(const UnitId& id);

    void set_updating(const UnitId& id, bool updating, const std::string& note);
    void set_rollout(const std::string& json);

    // Units asked for their page recently get the full read in the poller's cycle.
    void watch(const UnitId& id, double now);
    bool watched(const UnitId& id, double now) const;

    // Bumped at every change the pages show.
    uint64_t version() const;

    std::string field_json(double now) const;
    std::optional<std::string> unit_json(const UnitId& id, double now) const;
    std::string rollout_json() const;

  private:
    ModeClass class_of(const UnitState& u) const;
    UnitState* find(const UnitId& id);

    mutable std::mutex m_;
    int unreachable_cycles_;
    double history_every_;
    size_t history_samples_;
    std::map<UnitId, UnitState> units_;
    std::vector<ChannelAir> air_;
    std::map<UnitId, double> watched_;
    std::string rollout_ = "{\"running\":false}";
    uint64_t version_ = 1;
};

}  // namespace console
