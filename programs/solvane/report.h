// Status lines and the CSV trace of the hosted controller programs.
#pragma once

#include "programs/host/options.h"

namespace host {

// Opens the trace file (header written once per run). False with a message on stderr when the
// file cannot be written.
bool report_open(const ProgramOptions& opts, const char* program);
// Schedules the status lines and trace rows on a freshly booted board.
void report_attach(const ProgramOptions& opts);
void report_close();

}  // namespace host
