// The field line (USART1) as both controller boards fit it: a radio module of either family on
// its power pin, a wired RS-485 bus to the master behind its own transceiver, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/line_end.h"
#include "sim/model.h"
#include "sim/radio_module.h"

namespace sim {

// What is fitted on the field line: a radio module of either family, a wired RS-485 bus to the
// master, or nothing at all.
enum class FieldLink : uint8_t { kYbt, kJxyl, kWired, kNone };

// Adds the field line's rows to a board's table: the radio module's connection (its family set
// from `link`), or the bus transceiver with the master's line end, or nothing. The counts are
// advanced past what was added.
void fit_field_line(FieldLink link, RadioModule& radio, LineEnd& bus, Transceiver* lines,
                    size_t* line_count, Connection* connections, size_t* connection_count);

}  // namespace sim
