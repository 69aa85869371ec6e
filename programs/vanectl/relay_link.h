// A controller the master cannot hear, reached through another controller's relay on the field
// link. Reads go with the relay's list form: the relaying controller polls the target for the
// registers and passes its answer back marked 0x71. Anything else (writes, commands) goes with
// the relay's send-on form: the relaying controller sends the frame on the air once more. The
// target's echo of a write does not come back that way, so a write through a relay is
// confirmed by reading the register back through it (as `set` and `mode` do).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "programs/vanectl/link.h"

namespace vanectl {

// The relaying controller answers one target every 1.5 s or so.
constexpr double kRelayStepSeconds = 1.6;
constexpr size_t kMaxRelayTargets = 50;

// One relay of the list form: `relay` polls `targets` (at most 50) for `count` registers from
// `start`; the answers that came, by target. False when the command could not be sent.
bool relay_read(Link& link, uint8_t relay, const std::vector<uint8_t>& targets, uint16_t start,
                uint16_t count, std::map<uint8_t, std::vector<uint16_t>>* answers);

// The link to the controller at `link`'s address through the controller at `relay`.
std::unique_ptr<Link> relay_link(std::unique_ptr<Link> link, uint8_t relay);

}  // namespace vanectl
