/*
 * Runs the relay command. It checks the address list, the register range and the port kind, then
 * has relay_read ask the controller at the session address to fetch COUNT registers from START on
 * each target. One line is printed for each target, in the order given.
 */
#include "programs/vanectl/commands.h"

#include <cstdio>
#include <map>

#include "programs/master/wire.h"
#include "programs/vanectl/relay_link.h"

namespace vanectl {

int cmd_relay(Session& s, const std::string& targets, int start, int count) {
    std::vector<uint8_t> ids;
    if (!master::parse_addresses(targets, &ids))
        return usage("relay: '" + targets + "' is not a list of addresses like 7,9,12-15");
    // The limit is kMaxRelayTargets, the same one that field_read uses to split its relay batches.
    if (ids.size() > kMaxRelayTargets) return usage("relay: at most 50 targets in one relay");
    if (start < 0 || start > 0xFFFF || count < 1 || count > 120)
        return usage("relay: START is a register number and COUNT 1 to 120");
    if (port_kind(s.options.port) == PortKind::kModbusTcp)
        return usage(
            "relay: the relayed answers come between requests, which a Modbus TCP gateway does "
            "not pass on; use a serial port or a tcp: port that carries raw RTU frames");
    if (!s.open()) return refused(s.error);
    std::map<uint8_t, std::vector<uint16_t>> answers;
    if (!relay_read(*s.link, static_cast<uint8_t>(s.options.address), ids,
                    static_cast<uint16_t>(start), static_cast<uint16_t>(count), &answers))
        return refused("relay: " + s.link->error());
    int missing = 0;
    // Every target gets a line, such as "7: 12 0 3" or "9: no answer". The command fails only
    // after all lines are printed, when at least one target is missing.
    for (uint8_t id : ids) {
        std::string line = std::to_string(id) + ":";
        const auto it = answers.find(id);
        if (it == answers.end()) {
            line += " no answer";
            ++missing;
        } else {
            for (uint16_t v : it->second) line += " " + std::to_string(v);
        }
        std::printf("%s\n", line.c_str());
    }
    if (missing)
        return refused("relay: " + std::to_string(missing) + " of " + std::to_string(ids.size()) +
                       " targets did not answer");
    return kDone;
}

}  // namespace vanectl
