// The calendar a hosted controller starts with: from --clock, from the host's clock, or the one
// its battery kept.
#pragma once

#include <string>

#include "programs/host/options.h"

namespace host {

// Sets the board's calendar before its first boot as `clock` asks (said on stderr when it
// replaces a stored one); returns where the calendar comes from, for the banner.
std::string set_initial_clock(const ClockChoice& clock, bool had_calendar, const char* program);

}  // namespace host
