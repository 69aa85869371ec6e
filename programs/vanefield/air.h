// The radio channel of a field: every module on it, where it stands, how far it carries and what
// its stored parameters say about whom it hears. Frames come in as the modules put them on the
// air; the channel decides, for each frame and each module, whether the module takes it, and
// when.
//
// A frame a module sends starts on the air the module's latency after it took the frame from its
// line (later if the module is still sending one before it), and lasts its bytes at the
// channel's bit rate. Every module in reach hears it at its end. Two frames that overlap in time
// at a module are both lost there, and a module that is sending hears nothing meanwhile. A
// module takes a frame it hears when its parameters match the sender's: the same family, channel,
// network id and address (a module of address 0xFFFF takes every address, and one sending from
// it reaches every address), as the modules of a real field do; on another network or address
// it hears the frame (a collision counts) but passes nothing on. On top of that a reception may
// be lost at random, with a probability per link, from a seed: the same frames give the same
// losses.
//
// Reach: a module hears a sender standing within the sender's range, unless a link rule of the
// layout puts the pair in or out of reach whatever the distance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/radio_module.h"

namespace field {

// What a module's parameters say about whom it hears.
struct ModuleParams {
    uint8_t family = 0;    // sim::RadioFamily
    uint64_t channel = 0;  // YBT: the channel; JXYL: frequency, spreading factor and bandwidth
    uint8_t net = 0;
    uint16_t address = 0;
    bool operator==(const ModuleParams&) const = default;
};

// The parameters a module works with: those the firmware wrote to it, or those it came with.
ModuleParams params_of(const sim::RadioModuleState& state, const ModuleParams& as_delivered);
// The module's stored parameters as they would stand after writing `p`, for a module set up
// before the board first starts.
void set_params(sim::RadioModuleState* state, const ModuleParams& p);

struct Station {
    std::string name;  // in the air log: "master", or the unit's address
    int number = -1;   // the unit's address (for ranges in the log); -1 for the master
    double x = 0, y = 0;
    double range_m = 1000;
    ModuleParams params;
};

// A pair of stations put in or out of reach of each other whatever the distance, or given their
// own loss; either way.
struct LinkRule {
    size_t a = 0, b = 0;
    int reach = -1;    // -1: by distance, 0: never, 1: always
    double loss = -1;  // < 0: the channel's
};

struct AirConfig {
    uint32_t bit_rate = 9600;     // on the air, 8 bits a byte
    uint64_t latency_us = 20000;  // from the module's line to the start of its frame on the air
    double loss = 0;              // probability that a reception is lost
    uint64_t seed = 1;
    std::vector<LinkRule> links;
};

// One module taking one frame.
struct Reception {
    size_t to;
    uint64_t at_us;  // the frame's end
    const uint8_t* bytes;
    uint32_t n;
};

struct AirCounters {
    uint64_t frames = 0;
    uint64_t collided = 0;    // frames lost by collision at one module or more
    uint64_t receptions = 0;  // frames taken by a module
    uint64_t lost = 0;        // receptions lost at random
    uint64_t busy_us = 0;     // time with at least one frame on the air
};

class Air {
  public:
    Air(const AirConfig& config, std::vector<Station> stations);

    uint64_t air_time_us(uint32_t bytes) const;
    // The shortest time from a module taking a frame to any module hearing it: how far each
    // board may run ahead of what it knows of the others.
    uint64_t lookahead_us() const { return config_.latency_us; }
    size_t stations() const { return stations_.size(); }
    const Station& station(size_t i) const { return stations_[i]; }

    // The module's parameters as they stand from now on.
    void set_params(size_t station, const ModuleParams& p);
    // A frame taken by `from`'s module at `flush_us`. Frames come in order of (flush_us, from):
    // every frame taken before a decide() call's horizon minus the latency must have come in
    // before it.
    void send(size_t from, uint64_t flush_us, const uint8_t* bytes, uint32_t n);
    // Decides every frame that ends before `until_us`, in order of (end, sender): `heard` for
    // each module that takes it, in station order; a line to the log for each frame.
    void decide(uint64_t until_us, const std::function<void(const Reception&)>& heard);

    void set_log(FILE* log) { log_ = log; }
    const AirCounters& counters() const { return counters_; }
    // Whether `to` hears `from` at all (reach only).
    bool in_reach(size_t from, size_t to) const;

  private:
    struct Frame {
        uint64_t seq;
        size_t from;
        uint64_t start, end;
        std::vector<uint8_t> bytes;
        bool decided = false;
    };
    const LinkRule* rule(size_t a, size_t b) const;
    double loss(size_t from, size_t to) const;
    bool audible(const Frame& f, size_t to) const;
    void log_frame(const Frame& f, const std::vector<size_t>& heard,
                   const std::vector<std::pair<size_t, uint64_t>>& collided,
                   const std::vector<size_t>& lost, const std::vector<size_t>& filtered);
    std::string names(const std::vector<size_t>& stations) const;

    AirConfig config_;
    std::vector<Station> stations_;
    std::unordered_map<uint64_t, LinkRule> rules_;
    std::vector<uint64_t> sending_until_;  // per station: the end of its last frame
    std::deque<Frame> frames_;             // by start; decided ones kept while they may overlap
    uint64_t next_seq_ = 1;
    uint64_t busy_until_ = 0;
    AirCounters counters_;
    FILE* log_ = nullptr;
};

// "3-7,9,12" for numbered stations, names for the others, in station order.
std::string station_ranges(const std::vector<const Station*>& stations);

}  // namespace field
