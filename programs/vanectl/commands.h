// The commands of vanectl that speak to one controller, each in a file of its own; main.cpp only
// wires them to the command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "programs/vanectl/field_commands.h"
#include "programs/vanectl/link.h"

namespace vanectl {

constexpr int kDone = 0;
constexpr int kRefused = 1;  // refused by the controller, no answer, or the port failed
constexpr int kUsage = 2;

constexpr const char* kExitCodes =
    "Exit codes: 0 done; 1 refused by the controller, no answer, or the port failed; "
    "2 bad command line (unknown register, value out of range).";

// "vanectl: MSG" on stderr; the exit code of a bad command line.
int usage(const std::string& msg);
// "vanectl: MSG" on stderr; the exit code of a refusal, no answer or a failed port.
int refused(const std::string& msg);

// The line to the controller at --addr, directly or through --via's relay.
struct Session {
    LinkOptions options;
    int via = 0;  // the controller whose relay reaches --addr, 0: none
    std::unique_ptr<Link> link;
    std::string error;
    bool open();
};

// registers, get, set, mode (commands_registers.cpp)
int cmd_registers(const std::string& filter, bool markdown);
int cmd_get(Session& s, const std::vector<std::string>& names, bool raw);
int cmd_set(Session& s, const std::string& name, const std::string& value);
int cmd_mode(Session& s, const std::string& text);
// The help of `mode`: every name of the mode table.
std::string mode_help();
// time, site (commands_clock.cpp)
int cmd_time(Session& s, const std::string& text);
int cmd_site(Session& s, const std::string& lat, const std::string& lon, const std::string& tz);
// status (commands_status.cpp)
int cmd_status(Session& s, double watch);
// log (commands_log.cpp)
int cmd_log(Session& s, int from, int count, bool csv, bool json);
// relay (commands_relay.cpp)
int cmd_relay(Session& s, const std::string& targets, int start, int count);

// update (commands_update.cpp)
struct UpdateArgs {
    std::string image;
    int type = -1;  // -1: the controller's own device type
    bool resume = false;
    double erase_timeout = 600;
    double restart_timeout = 120;
    double gap = master::kFieldGapSeconds;
    std::string state_file;
    std::vector<int> drop;
    int stop_after = 0;
    RolloutArgs all;  // --all: a roll-out
};
int cmd_update(Session& s, const UpdateArgs& a);

// plot (commands_plot.cpp)
struct PlotArgs {
    std::string trace, world, output, title;
    double dead_band = 0.2;
    bool field = false;
    double at = -1;
};
int cmd_plot(const PlotArgs& a);

}  // namespace vanectl
