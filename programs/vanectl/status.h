// The controller's status as a user reads it: what it runs, its mode, clock and site, the sun,
// both axes, the warnings in words (the axis that does not move named from the log), and the
// power readings with what this system does not measure said so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "programs/vanectl/link.h"
#include "programs/vanectl/records.h"

namespace vanectl {

struct Status {
    std::vector<uint16_t> main;     // registers 0 to 98
    std::vector<uint16_t> compact;  // registers 384 to 398
    // The newest event records, read when a warning needs the log to name its axis.
    std::vector<EventRecord> newest;
    bool log_read = false;
};

// The status registers, and the newest records when the warning word has a bit the log
// explains. False with the link's error when the registers do not answer.
bool read_status(Link& link, Status* out);
// The ten records from `first` (1 the newest) as the log window shows them; false when the
// controller does not answer. Empty records are left out.
bool read_records(Link& link, int first, std::vector<EventRecord>* out);

// The records from number `from` (1 the newest), at most `count` of them, walked through the
// log's window ten at a time (read_log in status.cpp says how the end is found).
struct LogWalk {
    std::vector<EventRecord> records;
    bool absent = false;  // the log holds no record numbered `from` (or is empty)
    bool moved = false;   // records came while it was read: the older ones are shown once each,
                          // their numbers those they had before
};
// False when the controller does not answer (the link's error says why).
bool read_log(Link& link, int from, int count, LogWalk* out);

std::string render_status(const Status& s, const LinkOptions& o);

}  // namespace vanectl
