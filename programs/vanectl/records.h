// Names the controller's numbers stand for: work modes, warning bits, the firmware's identity
// and event records, in words a user reads. One set of names serves every tool (the command
// line, the program's status line, the picture of a day), so a mode or a fault is called the
// same wherever it shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/master/modes.h"

namespace vanectl {

// The work modes: the one table of every master (programs/master/modes.h).
using master::Mode;
using master::mode_firmware_name;
using master::mode_label;
using master::mode_name;
using master::mode_taken;
using master::modes;
using master::parse_mode;

// The reported warning word (registers 3 and 4, bits 31-0). Bits 4 and 5 are shared by the
// two axes (an encoder that does not answer, an axis that does not move); which axis the log
// says (its alarm records 6 and 33), so the word alone names neither.
std::string warning_names(uint32_t word);
// One line per set bit, in words ("the elevation is past its east soft limit"); `moving` names
// the axis that does not move when it is known (from the log), empty when not.
std::vector<std::string> warning_lines(uint32_t word, const std::string& not_moving = "");
// The fault bits of one axis's own word as the program's status line shows them (its internal
// words: axis 0's, and axis 1's under the same layout).
std::vector<std::string> axis_fault_lines(int axis, uint32_t word);

// The build a controller runs, from its device type and second version word.
enum class Build { kMain, kTube, kReflection, kCommunication, kUnknown };
Build build_of(uint16_t device_type, uint16_t version2);
const char* build_name(Build b);
// "type 28, version 779 (0x030B), main configuration".
std::string firmware_text(uint16_t version1, uint16_t version2);

// One event record as the log read-out shows it: eight words.
struct EventRecord {
    std::array<uint16_t, 8> w{};
    bool operator==(const EventRecord&) const = default;
    bool empty() const;
    std::string time() const;  // "2024-06-21 11:30:05"
    const char* kind() const;  // "alarm", "mode", "param", "event"
    // The firmware's name of the record's code ("LOG_ERR_T0_OVER_CURRENT", "AUTO_MODE", the
    // register's name, "LOG_EVT_SYS_RESET").
    std::string code() const;
    // What it says, in words and units.
    std::string detail() const;
};

// Records as a user reads them: each in words, with the two halves of a float parameter's
// change (two records, the high half's first) joined into one line.
struct LogLine {
    int number = 0;      // the record's number (1 the newest); a joined pair: the newer one's
    int records = 1;     // records this line stands for
    EventRecord record;  // the (newer) record
    std::string detail;
};
std::vector<LogLine> describe_records(const std::vector<EventRecord>& newest_first,
                                      int first_number);

// The axis the newest no-movement alarm among `newest_first` names ("elevation", "azimuth"),
// empty when there is none that occurred and has not recovered since.
std::string axis_not_moving(const std::vector<EventRecord>& newest_first);

}  // namespace vanectl
