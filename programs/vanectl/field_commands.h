// The field's commands of the command line: scan and field status, which work on every
// controller of a link rather than on one.
#pragma once

#include <CLI/CLI.hpp>

#include "programs/vanectl/link.h"

namespace vanectl {

struct FieldCommands;

// Adds `scan` and `field status` to the tool's command line.
FieldCommands* add_field_commands(CLI::App& app, const char* exit_codes);

// Runs the field command the command line chose, if any: true when one ran, its exit code in
// *code.
bool run_field_command(FieldCommands* fc, const LinkOptions& options, bool retries_given,
                       int* code);

}  // namespace vanectl
