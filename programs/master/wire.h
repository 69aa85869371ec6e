// What every master on the field link shares below its line: the pace of the air, the lists of
// addresses an operator types, the hex digits of a frame typed out. The line itself is Link
// (programs/vanectl/link.h), which leaves the quiet gap given here after every answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "programs/master/crc16.h"

namespace master {

// Every controller on a radio channel hears every frame, and takes a frame only once its line
// has been quiet for seven polls of 30 ms after the last one: a request that follows another
// frame on the air by less than this runs into it at every unit that heard both, and is lost
// there. A master on a field leaves this gap after each answer (or time-out) before its next
// request, and on top of it the answer's time on the units' lines (line_seconds). The one
// figure for every master: vanectl's field commands and roll-out, the console, the gateway's
// default and vanefield's poller in virtual time.
constexpr double kFieldGapSeconds = 0.25;
constexpr uint64_t kFieldGapMicroseconds = 250000;
static_assert(kFieldGapSeconds * 1e6 == static_cast<double>(kFieldGapMicroseconds));

// Seconds a frame of `bytes` takes on a unit's 9600-baud line from its radio module (ten bits a
// byte).
double line_seconds(size_t bytes);

// "1-50,60,72-75": addresses 1 to 254, in the order given, each once (appended to `out`). False
// for anything else, and for an empty list.
bool parse_addresses(std::string_view text, std::vector<uint8_t>* out);
// The reverse, for messages: "1-50,60"; "none" for no address.
std::string address_ranges(const std::vector<uint8_t>& addresses);

// The value of a hex digit, -1 for any other character.
int hex_digit(char c);

}  // namespace master
