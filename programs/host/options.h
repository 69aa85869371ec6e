// Command line of the hosted controller programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "programs/host/endpoint.h"

namespace host {

struct ClockChoice {
    enum Kind { kNone, kHost, kGiven } kind = kNone;
    int64_t seconds = 0;  // since 2000-01-01 00:00:00, for kGiven
};

struct ProgramOptions {
    std::string data_dir = "./solvane-data";
    double speed = 1.0;     // 0 = as fast as possible
    uint64_t until_us = 0;  // 0 = until a signal
    ClockChoice clock;
    uint64_t status_every_us = 0;  // 0 = no status lines
    std::string trace_path;
    uint64_t trace_every_us = 1000000;
    std::string world_trace_path;  // the physical truth beside the trace
    std::string field = "none";    // endpoints: pty:PATH, tcp:HOST:PORT or none
    std::string service;           // empty = pty:DATA/service
    std::string ble = "none";
    std::string radio = "ybt";  // module on the field link: ybt, jxyl or none (wired bus)
    std::string script_path;
    std::string script_log_path;
    std::vector<std::string> lines;  // --line NAME=DEVICE, in order (boards with test lines)
    uint64_t idle_timeout_ms = kDefaultGatewayIdleMs;  // --idle-timeout: a gateway client's, 0 none
};

// What differs between the programs that share these options: the help text, the default data
// directory, and the check of a --line value (null: the program has no test lines).
struct ProgramKind {
    const char* help;  // printf format with one %s for the program's name
    const char* default_data_dir;
    bool (*line_ok)(const std::string& value, std::string* why);
};
// The heliostat controller program's.
extern const ProgramKind kSolvaneProgram;

// Parses argv. Returns false with an empty error for --help (already printed), false with a
// message for bad options. The gateway's idle time-out is handed to the endpoints here.
bool parse_program_options(int argc, char** argv, const char* program, ProgramOptions* out,
                           std::string* error, const ProgramKind& kind = kSolvaneProgram);

// Parses a number of seconds (decimal, > 0, at most a year) into microseconds.
bool parse_seconds(const std::string& text, uint64_t* us);

}  // namespace host
