// The field as the master sees it: which addresses answer on its link (scan), and a table of
// every unit with its mode, angles and faults, read directly or, for the units the master cannot
// hear, through the relay of a unit it can (field status). What was heard, when and through
// whom is kept in a small record per port, so that the next look knows the field: the units
// found before, the relay that reached each, and when each was last heard.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "programs/vanectl/link.h"

namespace vanectl {

// What the master knows of its field, kept between runs.
struct FieldRecord {
    struct Unit {
        std::time_t last_heard = 0;  // 0: never
        int via = 0;                 // the relay that reached it last, 0: directly
    };
    std::map<uint8_t, Unit> units;
    // Reads the record; an absent or unreadable file is an empty record.
    void load(const std::string& path);
    bool save(const std::string& path) const;
};
// $XDG_STATE_HOME/vanectl (or ~/.local/state/vanectl)/field-PORT.
std::string default_field_file(const LinkOptions& o);

// One unit's registers 0 to 18 (mode, warnings, type, sun, targets and angles), or none.
struct UnitReading {
    uint8_t address = 0;
    int via = 0;  // 0: read directly
    bool answered = false;
    std::vector<uint16_t> regs;
};

// Asks each address for its type and mode (registers 0 to 5); prints a line per controller that
// answers and a summary. Returns the addresses that answered. On a radio field the link leaves
// the quiet gap after each answer (LinkOptions::gap).
std::vector<uint8_t> field_scan(Link& link, const std::vector<uint8_t>& addresses, bool quiet);

// Reads each unit directly; the ones that do not answer are then asked for through each relay
// in `relays` in turn (the list form, up to 50 targets a command), and through the relay that
// reached them last time. Returns the readings in the order of `addresses`.
std::vector<UnitReading> field_read(Link& link, const std::vector<uint8_t>& addresses,
                                    const std::vector<uint8_t>& relays, FieldRecord* record);

// The table (or CSV) of readings, with each unit's last-heard time from the record.
std::string field_table(const std::vector<UnitReading>& readings, const FieldRecord& record,
                        bool csv);

}  // namespace vanectl
