/*
 * Turns the controller's event records and warning words into readable text. Each record is eight
 * 16-bit words: w[0] to w[2] pack the time, w[3] the kind, w[4] the code and w[5] to w[7] its
 * parameters. The record's kind, code and detail each switch on w[3] and look the code up in the
 * alarm, event or register tables. describe_records walks a list whose newest record comes first
 * and joins a float pair's two parameter records into one line. axis_not_moving scans the same
 * list for the axis that warning_lines names for bit 5.
 */
#include "programs/vanectl/records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programs/vanectl/registers.h"

namespace vanectl {
namespace {

// Four hex digits above 0xFF, two otherwise: 0x1A5 gives "0x01A5", 5 gives "0x05".
std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, v > 0xFF ? "0x%04X" : "0x%02X", v);
    return b;
}

// One alarm record's code, as found in w[4] when w[3] is 1, with its constant's name and the words
// detail() prints for it.
struct Alarm {
    uint16_t code;
    const char* name;
    const char* what;
};

// The codes are sparse, so alarm_of searches the table rather than indexing it; a code missing
// here prints as "alarm N".
constexpr Alarm kAlarms[] = {
    {1, "LOG_ERR_T0_OVER_CURRENT", "over-current of the elevation motor"},
    {2, "LOG_ERR_T0_REVERSE", "the elevation motor turned against its drive"},
    {3, "LOG_ERR_T0_ESOFT_LIMIT", "the elevation past its east (lower) soft limit"},
    {4, "LOG_ERR_T0_WSOFT_LIMIT", "the elevation past its west (upper) soft limit"},
    {5, "LOG_ERR_T0_ANGLE_SENSOR_NOCOM", "an angle encoder does not answer"},
    {6, "LOG_ERR_T0_ANGLE_NO_CHANGE", "the elevation does not move although driven"},
    {7, "LOG_ERR_T0_HARD_LIMIT", "the elevation at a hard limit"},
    {8, "LOG_ERR_T0_DRIVER", "the elevation motor's driver"},
    {23, "LOG_ERR_CONFIG_PARAM_SECTOR", "no valid configuration in flash after a save"},
    {24, "LOG_ERR_EXT_FLASH", "the staging flash"},
    {25, "LOG_ERR_RTC", "the real-time clock"},
    {27, "LOG_ERR_EMS_OPEN", "the emergency stop open"},
    {28, "LOG_ERR_BAT_TEMPERATURE", "the battery's temperature"},
    {29, "LOG_ERR_BAT_SOC_LOW", "the battery's charge low"},
    {30, "LOG_ERR_BAT", "the battery"},
    {31, "LOG_ERR_TIME_LOST", "the clock lost its time"},
    {32, "LOG_ERR_BAT_NOCOM", "the battery does not answer"},
    {33, "LOG_ERR_T1_ANGLE_NO_CHANGE", "the azimuth does not move although driven"},
};

// Alarm codes that axis_not_moving looks for, and the register number that describe_records never
// joins into a pair.
constexpr uint16_t kElevationNoMove = 6;
constexpr uint16_t kPostSpacing = 91;
constexpr uint16_t kAzimuthNoMove = 33;

// Indexed directly by the event code: entry 0 is null, so code 0, like any code past the end,
// prints as "event N".
constexpr const char* kEvents[] = {
    nullptr,
    "LOG_EVT_SYS_RESET",
    "LOG_EVT_SOCLOW_RETURNTO_NIGHTDOCK",
    "LOG_EVT_NOCOMM",
    "LOG_EVT_HIGHTEMPERATURE_PROTECTION",
    "LOG_EVT_EXCEED_E_LIMIT_STOP",
    "LOG_EVT_EXCEED_W_LIMIT_STOP",
    "LOG_EVT_EXCEED_E_LIMIT_RETURN",
    "LOG_EVT_EXCEED_W_LIMIT_RETURN",
    "LOG_EVT_E_LIMIT_BRAKE",
    "LOG_EVT_W_LIMIT_BRAKE",
    "LOG_EVT_UPGRADE",
    "LOG_EVT_REVERSE_RECOVERY_START",
    "LOG_EVT_WINDPARA_LENGTH_ERR",
    "LOG_EVT_DATAFRAME_ILLEGAL",
    "LOG_EVT_TILTSENSOR_VALUE_UNSTABLE",
    "LOG_EVT_MOTOR_REVERSE_ALARM",
    "LOG_EVT_MOTOR_REVERSE_RESET_INFO",
    "LOG_EVT_NOCOMM_4H",
    "LOG_EVT_CHANGE_MOTORORIENTATION_SELF",
    "LOG_EVT_CHANGE_MOTORORIENTATION_SETL_BCS_MANNUAL",
    "LOG_EVT_EXIT_IF_NO_NERWEATHERSTATE",
    "LOG_EVT_CURRENT_IF_ALARM",
    "LOG_EVT_ANGLENOCHANGE",
    "LOG_EVT_LORA_NOCOMM",
    "LOG_EVT_OTHER_MODE_NOCOMM",
    "LOG_EVT_AUTO_MODE_NIGHT_NOCOMM",
    "LOG_EVT_ENCODER12_NOCOMM",
    "LOG_EVT_ENCODER12_STATE_ABNORMAL",
    "LOG_EVT_ELV_AZ_ANGLE_CHANGE",
};

// The bits of the reported warning word: a short name and what it says. Bits 4 and 5 are set
// by either axis.
struct Bit {
    const char* name;
    const char* what;
};
// Indexed by bit number, with an entry for all 32 bits so that any bit of the word has one;
// warning_names prints the name and warning_lines prints the words.
constexpr Bit kWarningBits[32] = {
    {"elevation-over-current", "over-current of the elevation motor (stays until a restart)"},
    {"elevation-reversed",
     "the elevation motor turned against its drive (its turning sense is flipped and stored)"},
    {"elevation-east-soft-limit", "the elevation is past its east (lower) soft limit"},
    {"elevation-west-soft-limit", "the elevation is past its west (upper) soft limit"},
    {"encoder-silent", "an angle encoder does not answer (either axis: no register says which)"},
    {"axis-not-moving",
     "an axis does not move although driven (either axis: the log says which, alarm 6 the "
     "elevation, 33 the azimuth); both axes stay stopped until a restart"},
    {"elevation-hard-limit", "the elevation at a hard limit (never set by this firmware)"},
    {"elevation-driver", "the elevation motor's driver gave up starting or lost the rotor"},
    {"bit8", "not used"},
    {"bit9", "not used"},
    {"bit10", "not used"},
    {"bit11", "not used"},
    {"bit12", "not used"},
    {"bit13", "not used"},
    {"bit14", "not used"},
    {"bit15", "not used"},
    {"bit16", "reserved"},
    {"bit17", "reserved"},
    {"bit18", "reserved"},
    {"bit19", "reserved"},
    {"bit20", "reserved"},
    {"bit21", "reserved"},
    {"config-sector-error", "no valid configuration in flash after a save"},
    {"flash-error", "the staging flash (never set by this firmware)"},
    {"rtc-error", "the real-time clock (never set by this firmware)"},
    {"remote-time-error", "the master's time (never set by this firmware)"},
    {"emergency-stop-open", "the emergency stop open (never set by this firmware)"},
    {"temperature-error", "the battery's temperature (never set by this firmware)"},
    {"battery-missing", "no battery (never set by this firmware)"},
    {"battery-low", "the battery's charge low (never set by this firmware)"},
    {"battery-error", "the battery (never set by this firmware)"},
    {"time-lost", "the clock lost its time (never set by this firmware)"},
};

// An axis's own fault word, bits 0 to 7 (the program's view).
constexpr const char* kAxisBits[8] = {"over-current",    "reversed",       "east-soft-limit",
                                      "west-soft-limit", "encoder-silent", "not-moving",
                                      "hard-limit",      "driver"};

// Linear search; nullptr for an unknown code, which every caller replaces with the bare number.
const Alarm* alarm_of(uint16_t code) {
    for (const Alarm& a : kAlarms)
        if (a.code == code) return &a;
    return nullptr;
}

// Two decimals: 12.3 gives "12.30 deg".
std::string degrees(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f deg", v);
    return b;
}

// Bits 0 to 5 map in order onto the names, and higher bits are ignored: 0x06 gives "power-on,
// software reset", and 0 gives "none reported".
std::string reset_causes(uint16_t bits) {
    static const char* const names[] = {"reset pin", "power-on",        "software reset",
                                        "watchdog",  "window watchdog", "low power"};
    std::string out;
    for (int b = 0; b < 6; ++b) {
        if (!(bits >> b & 1)) continue;
        if (!out.empty()) out += ", ";
        out += names[b];
    }
    return out.empty() ? "none reported" : out;
}

// 2 means lost, 1 means back, and any other value is printed as a number.
std::string link_change(uint16_t p) {
    return p == 2 ? "the link lost" : p == 1 ? "the link back" : "link state " + std::to_string(p);
}

std::string orientation(uint16_t p) {
    return "motor orientation " + std::to_string(p);
}

// w[4] is the event code and p1 to p3 are the parameters w[5] to w[7]; a code without a case
// prints the three raw parameters.
std::string event_detail(const std::array<uint16_t, 8>& w) {
    const uint16_t p1 = w[5], p2 = w[6], p3 = w[7];
    switch (w[4]) {
        case 1:
            return "start-up: firmware " + firmware_text(p1, p2) +
                   "; reset cause: " + reset_causes(p3);
        case 3:
            return link_change(p2) + ", elevation at " + std::to_string(p1) + " deg";
        case 5:
            return "the elevation stopped past its east soft limit; " + orientation(p1);
        case 6:
            return "the elevation stopped past its west soft limit; " + orientation(p1);
        case 7:
            return "the elevation returns inside its east soft limit; " + orientation(p1);
        case 8:
            return "the elevation returns inside its west soft limit; " + orientation(p1);
        case 9:
            return "the elevation braked past its east soft limit at " + std::to_string(p2) +
                   " deg; " + orientation(p1);
        case 10:
            return "the elevation braked past its west soft limit at " + std::to_string(p2) +
                   " deg; " + orientation(p1);
        case 12:
            return "reversal recovery starts: " + orientation(p1) + ", elevation at " +
                   std::to_string(p2) + " deg, mode " + mode_label(p3);
        // p1 picks the axis (1 is the azimuth, anything else the elevation) and p3 the driven
        // direction.
        case 16:
            return std::string(p1 == 1 ? "the azimuth" : "the elevation") +
                   " motor turned against its drive (driven " +
                   (p3 == 1   ? "east"
                    : p3 == 2 ? "west"
                              : "?") +
                   "); stopped until a restart; " + orientation(p2);
        case 24:
            return "the radio module does not answer: reset number " + std::to_string(p1);
        case 25:
            return link_change(p2) + " in a mode other than tracking, elevation at " +
                   std::to_string(p1) + " deg";
        case 26:
            return link_change(p2) + " at night while tracking, elevation at " +
                   std::to_string(p1) + " deg";
        case 29:
            // Angles come in hundredths of a degree as unsigned words: p1 4530 gives "45.30 deg".
            return "moved: elevation " + degrees(p1 / 100.0) + ", azimuth " + degrees(p2 / 100.0) +
                   ", " + std::to_string(p3) + " s since the last check";
        default:
            return "data " + std::to_string(p1) + " " + std::to_string(p2) + " " +
                   std::to_string(p3);
    }
}

// Registers 23 to 28 hold the clock's year to second; detail() indexes its field names by reg -
// 23.
bool is_clock_register(uint16_t r) {
    return r >= 23 && r <= 28;
}

// The value of a single register's record word in the register's unit.
std::string param_value(const Register* r, uint16_t v) {
    // Without a register the raw word is printed.
    if (!r) return std::to_string(v);
    // decode reads its words from an array; a single-word register needs only this one.
    const uint16_t one[1] = {v};
    std::string s = decode(*r, one);
    // The unit is added only when its first character is not the terminator, so unit must never be
    // null.
    if (*r->unit) s += std::string(" ") + r->unit;
    return s;
}

// The change of a float pair, whole: high halves from the older record, low from the newer.
std::string pair_change(const Register& r, uint16_t old_hi, uint16_t old_lo, uint16_t new_hi,
                        uint16_t new_lo) {
    // Each pair goes into decode high half first; the result reads like "name old unit -> new unit
    // (registers 40-41)".
    const uint16_t was[2] = {old_hi, old_lo}, now[2] = {new_hi, new_lo};
    std::string unit = *r.unit ? std::string(" ") + r.unit : "";
    return std::string(r.name) + " " + decode(r, was) + unit + " -> " + decode(r, now) + unit +
           " (registers " + std::to_string(r.number) + "-" + std::to_string(r.number + 1) + ")";
}

}  // namespace

// Names of the set bits, lowest first, joined by commas: 0x21 gives "elevation-over-current,
// axis-not-moving", and 0 gives "none".
std::string warning_names(uint32_t word) {
    std::string out;
    for (int b = 0; b < 32; ++b) {
        if (!(word >> b & 1)) continue;
        if (!out.empty()) out += ", ";
        out += kWarningBits[b].name;
    }
    return out.empty() ? "none" : out;
}

// One line per set bit. Bit 5 names the axis when not_moving is given and falls back to the
// table's "either axis" text otherwise. A zero word yields an empty list, not "none".
std::vector<std::string> warning_lines(uint32_t word, const std::string& not_moving) {
    std::vector<std::string> out;
    for (int b = 0; b < 32; ++b) {
        if (!(word >> b & 1)) continue;
        if (b == 5 && !not_moving.empty())
            out.push_back("the " + not_moving +
                          " does not move although driven (named by the log); both axes stay "
                          "stopped until a restart");
        else
            out.push_back(kWarningBits[b].what);
    }
    return out;
}

// Only bits 0 to 7 are read. Axis 0 is the elevation and any other value the azimuth: axis 1 with
// 0x20 gives "azimuth:not-moving".
std::vector<std::string> axis_fault_lines(int axis, uint32_t word) {
    std::vector<std::string> out;
    for (int b = 0; b < 8; ++b)
        if (word >> b & 1)
            out.push_back(std::string(axis == 0 ? "elevation:" : "azimuth:") + kAxisBits[b]);
    return out;
}

// Both the type and the version must match a known pair; any other combination is kUnknown.
Build build_of(uint16_t type, uint16_t version2) {
    if (type == 28 && version2 == 779) return Build::kMain;
    if (type == 28 && version2 == 968) return Build::kTube;
    if (type == 25 && version2 == 717) return Build::kReflection;
    if (type == 25 && version2 == 508) return Build::kCommunication;
    return Build::kUnknown;
}

// kUnknown breaks out of the switch to the fallback text below.
const char* build_name(Build b) {
    switch (b) {
        case Build::kMain:
            return "main configuration";
        case Build::kTube:
            return "sun tube sensor configuration";
        case Build::kReflection:
            return "biaxial reflection configuration";
        case Build::kCommunication:
            return "communication board";
        case Build::kUnknown:
            break;
    }
    return "a build this tool does not know";
}

// The type is version1's high byte: version1 0x1C05 with version2 779 gives "type 28, version 779
// (0x030B), main configuration".
std::string firmware_text(uint16_t version1, uint16_t version2) {
    const uint16_t type = static_cast<uint16_t>(version1 >> 8);
    char b[96];
    std::snprintf(b, sizeof b, "type %u, version %u (0x%04X)", type, version2, version2);
    return std::string(b) + ", " + build_name(build_of(type, version2));
}

// True only when all the words are zero.
bool EventRecord::empty() const {
    for (uint16_t x : w)
        if (x != 0) return false;
    return true;
}

// Each word holds two fields, high byte first: w[0] the year after 2000 and the month, w[1] the
// day and hour, w[2] the minute and second.
std::string EventRecord::time() const {
    char b[32];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", 2000u + (w[0] >> 8), w[0] & 0xFFu,
                  w[1] >> 8, w[1] & 0xFFu, w[2] >> 8, w[2] & 0xFFu);
    return b;
}

const char* EventRecord::kind() const {
    switch (w[3]) {
        case 1:
            return "alarm";
        case 2:
            return "mode";
        case 3:
            return "param";
        case 4:
            return "event";
        default:
            return "other";
    }
}

// For a parameter record, a number that is not itself a register may be the second word of the
// register before it. That neighbour is kept only when it is two words wide, so the pair's name is
// printed; otherwise "register N" is printed.
std::string EventRecord::code() const {
    switch (w[3]) {
        case 1: {
            const Alarm* a = alarm_of(w[4]);
            return a ? a->name : "alarm " + std::to_string(w[4]);
        }
        case 2:
            return mode_firmware_name(w[4]);
        case 3: {
            const Register* r = find_by_number(w[4]);
            if (!r && w[4] > 0) r = find_by_number(static_cast<uint16_t>(w[4] - 1));
            if (r && r->number != w[4] && r->width() != 2) r = nullptr;
            return r ? r->name : "register " + std::to_string(w[4]);
        }
        case 4:
            if (w[4] < std::size(kEvents) && kEvents[w[4]]) return kEvents[w[4]];
            return "event " + std::to_string(w[4]);
        default:
            return "type " + std::to_string(w[3]);
    }
}

// Kind 1 is an alarm, 2 a mode change, 3 a parameter change and 4 an event; anything else prints
// its raw words.
std::string EventRecord::detail() const {
    switch (w[3]) {
        case 1: {
            static const char* const acts[] = {"?", "occurred", "recovered", "occurred (no update)",
                                               "recovered (no update)"};
            // w[6]:w[7] form a signed 32-bit angle in hundredths: 0xFFFF, 0xFF38 gives -200,
            // printed as "-2.00 deg"; when both words are zero the angle is left out.
            const int32_t angle = static_cast<int32_t>(static_cast<uint32_t>(w[6]) << 16 | w[7]);
            const Alarm* a = alarm_of(w[4]);
            std::string s = std::string(w[5] <= 4 ? acts[w[5]] : "?") + ": " +
                            (a ? a->what : "alarm " + std::to_string(w[4]));
            if (w[6] != 0 || w[7] != 0) s += "; elevation at " + degrees(angle / 100.0);
            return s;
        }
        case 2:
            // w[6] tells who changed the mode, 1 the master and 2 the controller; w[4] is the new
            // mode and w[5] the old one.
            if (w[6] == 1)
                return "set by the master: " + mode_label(w[4]) + ", was " + mode_label(w[5]);
            if (w[6] == 2 && w[4] == 0 && w[5] == 0)
                return "the work mode stored (this record names no mode)";
            if (w[6] == 2) return "switched by the controller to " + mode_label(w[4]);
            return "mode " + mode_label(w[4]) + ", was " + mode_label(w[5]);
        case 3: {
            // In a parameter record w[6] is the old value and w[5] the new one.
            const uint16_t reg = w[4];
            if (is_clock_register(reg)) {
                static const char* const fields[] = {"year", "month",  "day",
                                                     "hour", "minute", "second"};
                return "clock written: " + std::string(fields[reg - 23]) + " " +
                       std::to_string(w[5]);
            }
            const Register* r = find_by_number(reg);
            // Only the high half was recorded, so each value is rebuilt with a zero low half and
            // shown to three significant digits as an approximation.
            if (r && r->encoding == Encoding::kF32) {
                // A float's high half carries its sign, exponent and first digits: what it
                // changed from and to, give or take the low half, which made no record here.
                char b[96];
                std::snprintf(b, sizeof b, "about %.3g%s%s -> about %.3g%s%s",
                              static_cast<double>(float_from(w[6], 0)), *r->unit ? " " : "",
                              r->unit, static_cast<double>(float_from(w[5], 0)),
                              *r->unit ? " " : "", r->unit);
                return std::string(r->name) + " " + b + " (register " + std::to_string(reg) +
                       ", the high half " + hex(w[6]) + " -> " + hex(w[5]) +
                       "; its low half made no record: unchanged, refused, or a register that "
                       "records none)";
            }
            // A two-word register that is not a float: only the raw high halves can be shown.
            if (r && r->width() == 2)
                return std::string(r->name) + ", high half: " + hex(w[6]) + " -> " + hex(w[5]) +
                       " (register " + std::to_string(reg) +
                       "; the low half's record is not next to it)";
            // The number is not itself a register but follows a two-word one, so this record is
            // that pair's low half.
            if (!r && reg > 0) {
                const Register* pair = find_by_number(static_cast<uint16_t>(reg - 1));
                if (pair && pair->width() == 2)
                    return std::string(pair->name) + ", low half: " + hex(w[6]) + " -> " +
                           hex(w[5]) + " (register " + std::to_string(reg) +
                           "; no record of the high half next to it: it did not change)";
            }
            // A single-word register, or an unknown number, prints its old and new values in the
            // register's unit when it is known.
            const std::string name = r ? r->name : "register " + std::to_string(reg);
            return name + " " + param_value(r, w[6]) + " -> " + param_value(r, w[5]) +
                   " (register " + std::to_string(reg) + ")";
        }
        case 4:
            return event_detail(w);
        default:
            return "data " + std::to_string(w[4]) + " " + std::to_string(w[5]) + " " +
                   std::to_string(w[6]) + " " + std::to_string(w[7]);
    }
}

// The records come newest first; each line is numbered first plus its index, and its second field
// counts the records it covers.
std::vector<LogLine> describe_records(const std::vector<EventRecord>& records, int first) {
    std::vector<LogLine> out;
    for (size_t i = 0; i < records.size(); ++i) {
        const EventRecord& r = records[i];
        LogLine line{first + static_cast<int>(i), 1, r, r.detail()};
        // The newer record the low half, the one after it (older) the high half of one pair.
        if (r.w[3] == 3 && r.w[4] > 0 && i + 1 < records.size()) {
            const EventRecord& hi = records[i + 1];
            const Register* pair = find_by_number(static_cast<uint16_t>(r.w[4] - 1));
            // The post spacing's low half records a replacement (the module width less 0.1)
            // while its high half recorded what was written: the two do not make one value.
            if (pair && pair->width() == 2 && pair->encoding == Encoding::kF32 &&
                pair->number != kPostSpacing && hi.w[3] == 3 && hi.w[4] == pair->number) {
                line.detail = pair_change(*pair, hi.w[6], r.w[6], hi.w[5], r.w[5]);
                line.records = 2;
                ++i;
            }
        }
        out.push_back(line);
    }
    return out;
}

// The records are newest first. The search stops at the first start-up event or not-moving alarm;
// such an alarm that occurred (action 1 or 3) names its axis, and one that recovered gives "".
std::string axis_not_moving(const std::vector<EventRecord>& records) {
    // The newest record of either alarm since the newest start-up decides: one that occurred
    // and has not recovered since. A restart clears the fault, so older records do not count.
    for (const EventRecord& r : records) {
        // A start-up (event 1) found first means any older alarm has been cleared by the restart.
        if (r.w[3] == 4 && r.w[4] == 1) return "";
        if (r.w[3] != 1 || (r.w[4] != kElevationNoMove && r.w[4] != kAzimuthNoMove)) continue;
        if (r.w[5] != 1 && r.w[5] != 3) return "";
        return r.w[4] == kAzimuthNoMove ? "azimuth" : "elevation";
    }
    return "";
}

}  // namespace vanectl
