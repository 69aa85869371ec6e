// The field's commands of the command line: scan and field status, which work on every
// controller of a link rather than on one.
#pragma once

#include <CLI/CLI.hpp>

#include "programs/master/wire.h"
#include "programs/vanectl/link.h"

namespace vanectl {

struct FieldCommands;

// Adds `scan` and `field status` to the tool's command line.
FieldCommands* add_field_commands(CLI::App& app, const char* exit_codes);

// `update --all UNITS IMAGE`: the roll-out of an image to many controllers (rollout.h). Returns
// the exit code: 0 when every controller installed it, 1 when one failed, 2 for a bad command
// line.
struct RolloutArgs {
    std::string units;
    std::string image;
    int type = -1;  // -1: the first controller's own device type
    double erase_timeout = 600, restart_timeout = 120, gap = master::kFieldGapSeconds;
    double broadcast_gap = 0.85;
    int passes = 1;
};
int rollout_command(const LinkOptions& options, const RolloutArgs& args);

// Runs the field command the command line chose, if any: true when one ran, its exit code in
// *code.
bool run_field_command(FieldCommands* fc, const LinkOptions& options, bool retries_given,
                       int* code);

}  // namespace vanectl
