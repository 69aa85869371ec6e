/*
 * Holds the controller's register table and converts between a user's text and the 16-bit words
 * sent on the wire. Each table entry is built by small constexpr helpers that set its access,
 * protection, scale, sign, bounds and read-back flag. Lookups by name or by number return pointers
 * into that static table. Those entries then drive decode and decode_number, which turn words read
 * from a register into text or a double, and encode, which checks user text against the encoding
 * and the accepted range before producing the words. Callers move width() words starting at the
 * register's number, with the high word first for two-word values.
 */
#include "programs/vanectl/registers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vanectl {
namespace {

// As min and max, these two put min above max, which has_range reads as "no range at all".
// RW("mode", 2, ..., 1, 0) is such a register, so in_range lets any value through and only the
// register's own capacity limits it.
constexpr double kAny = 1;  // min > max: no range of the controller's own
constexpr double kNone = 0;

// R builds a read-only entry with scale 1, unsigned, no range (kAny above kNone), closed bounds
// and reads_back cleared.
constexpr Register R(const char* name, uint16_t n, Encoding e, const char* unit, const char* what) {
    return {name, n, e, Access::kRead, false, unit, 1, false, kAny, kNone, false, false, what};
}
// RW differs from R in read-write access, the caller's bounds and reads_back set; passing 1, 0 as
// lo, hi gives a writable register with no range.
constexpr Register RW(const char* name, uint16_t n, Encoding e, const char* unit, double lo,
                      double hi, const char* what) {
    return {name, n, e, Access::kReadWrite, false, unit, 1, false, lo, hi, false, true, what};
}
// P is RW with the one further flag set that access_name shows as ",P".
constexpr Register P(const char* name, uint16_t n, Encoding e, const char* unit, double lo,
                     double hi, const char* what) {
    return {name, n, e, Access::kReadWrite, true, unit, 1, false, lo, hi, false, true, what};
}
// Scaled makes the wire value the shown value times scale. A kU32 keeps its encoding so width()
// stays two words and decode applies the scale to the 32-bit value; every other encoding becomes
// kScaled, one word. For example, tower-distance stays u32 at scale 100.
constexpr Register Scaled(Register r, double scale, bool is_signed) {
    if (r.encoding != Encoding::kU32) r.encoding = Encoding::kScaled;
    r.scale = scale;
    r.is_signed = is_signed;
    return r;
}
// Command only clears reads_back, leaving access and bounds as given; the clock fields, mode-high
// and the correction registers are wrapped in it.
constexpr Register Command(Register r) {
    r.reads_back = false;
    return r;
}
// Open makes both bounds exclusive in in_range and changes range_text's wording: over-current's
// 0.19 to 20.1 rejects 0.19 itself but takes 0.2.
constexpr Register Open(Register r) {
    r.open = true;
    return r;
}
// WriteOnly sets kWrite access, which access_name shows as "W", and clears reads_back as Command
// does.
constexpr Register WriteOnly(Register r) {
    r.access = Access::kWrite;
    r.reads_back = false;
    return r;
}

using E = Encoding;

// clang-format off
constexpr Register kTable[] = {
    R("edition", 0, E::kId, "", "firmware edition: version2 with its low byte cleared (768 = 0x0300 in the main configuration)"),
    Command(RW("mode-high", 1, E::kU16, "", 1, 0, "work mode, bits 31-16 (staged until the low word is written)")),
    RW("mode", 2, E::kU16, "", 1, 0, "work mode code (see `vanectl mode --help`)"),
    R("warnings", 3, E::kU32, "", "warning and fault bits of the elevation and the system; bits 4 and 5 are set by either axis (`vanectl status` names them)"),
    R("device-type", 5, E::kU16, "", "device type: 28 the main and tube builds, 25 the reflection build and the communication board"),
    RW("channel-enable", 6, E::kU16, "", 0, 7, "enabled channels, bit mask"),
    R("sun-elevation", 7, E::kF32, "deg", "sun elevation"),
    R("sun-azimuth", 9, E::kF32, "deg", "sun azimuth"),
    R("target", 11, E::kF32, "deg", "axis 0 target angle"),
    R("angle", 13, E::kF32, "deg", "axis 0 measured angle"),
    R("target2", 15, E::kF32, "deg", "axis 1 target angle"),
    R("angle2", 17, E::kF32, "deg", "axis 1 measured angle"),
    Command(RW("year", 23, E::kU16, "", 2000, 2099, "clock: year (writes set the clock)")),
    Command(RW("month", 24, E::kByte, "", 1, 12, "clock: month")),
    Command(RW("day", 25, E::kByte, "", 1, 31, "clock: day")),
    Command(RW("hour", 26, E::kByte, "", 0, 23, "clock: hour")),
    Command(RW("minute", 27, E::kByte, "", 0, 59, "clock: minute")),
    Command(RW("second", 28, E::kByte, "", 0, 59, "clock: second")),
    R("protocol-version", 29, E::kU16, "", "protocol version: never set by this firmware, reads 0"),
    RW("wind-direction", 31, E::kU16, "deg", 1, 0, "wind direction from the master"),
    RW("wind-speed", 33, E::kU16, "m/s", 1, 0, "wind speed from the master"),
    RW("remote-target", 34, E::kU16, "deg", 1, 0, "axis 0 target of the remote-target mode"),
    RW("remote-target2", 35, E::kU16, "deg", 1, 0, "axis 1 target of the remote-target mode"),
    R("board-temperature", 39, E::kS16, "C", "board temperature"),
    Scaled(R("motor-current", 40, E::kU16, "A", "axis 0 (elevation) motor current, the driver's average; tenths of an ampere on the wire"), 10, true),
    RW("log-enable", 41, E::kU16, "", 1, 0, "event log enabled"),
    Scaled(R("motor-current2", 42, E::kU16, "A", "axis 1 (azimuth) motor current, the driver's average; tenths of an ampere on the wire"), 10, true),
    Open(RW("over-current", 43, E::kF32, "A", 0.19, 20.1, "motor over-current threshold")),
    RW("longitude", 45, E::kF32, "deg", -180, 180, "site longitude, east positive (the main build takes only its plant's, 121.4726)"),
    RW("latitude", 47, E::kF32, "deg", -90, 90, "site latitude, north positive (the main build takes only its plant's, 31.2317)"),
    RW("timezone", 49, E::kF32, "h", -12, 12, "site time zone, hours east of UTC: the offset of the controller's clock"),
    RW("tracking-accuracy", 51, E::kF32, "deg", 0.1, 5.1, "east-west tracking accuracy"),
    P("battery-low-trigger", 53, E::kU16, "10 mV", 1800, 2940, "battery low: trigger voltage"),
    P("battery-low-recovery", 54, E::kU16, "10 mV", 1800, 2940, "battery low: recovery voltage"),
    Scaled(R("pv-voltage", 55, E::kU16, "V", "the 24 V AC supply input (a field named after a solar panel's converter, filled from the 24 V AC input)"), 10, false),
    R("charge-state", 56, E::kCharger, "", "charger state bits: the charger is not read in this system; the axis loop sets Term (8)"),
    R("battery", 57, E::kSocTemp, "", "battery charge (high byte, %: not measured in this system, reads 0) and temperature (low byte: fixed at 25 C in this system)"),
    Scaled(R("battery-voltage", 58, E::kU16, "V", "battery voltage: not measured in this system, reads 25.0"), 10, false),
    Scaled(R("battery-current", 59, E::kU16, "A", "battery current: not measured in this system, reads 0"), 100, true),
    P("battery-empty-trigger", 60, E::kU16, "10 mV", 1800, 2940, "battery empty: trigger voltage"),
    Scaled(P("start-soft-limit", 78, E::kU16, "deg", 5, 355, "axis 1 start soft limit (whole degrees stored)"), 10, false),
    Scaled(P("end-soft-limit", 79, E::kU16, "deg", 5, 355, "axis 1 end soft limit (whole degrees stored)"), 10, false),
    RW("address", 81, E::kU16, "", 1, 254, "controller address on the field bus"),
    RW("power-mode", 82, E::kU16, "", 0, 3, "power mode"),
    RW("dock-azimuth", 83, E::kU16, "deg", 1, 359, "cleaning dock azimuth"),
    RW("dock-angle", 84, E::kU16, "deg", 30, 150, "cleaning dock angle"),
    RW("motor-orientation", 85, E::kU16, "", 0, 1, "motor orientation"),
    R("version1", 86, E::kId, "", "firmware version, first word: the device type times 256 (7168 = type 28)"),
    R("version2", 87, E::kId, "", "firmware version, second word: names the build (779 main, 968 tube, 717 reflection, 508 communication board)"),
    RW("rs485-enable", 88, E::kU16, "", 1, 0, "wired bus instead of the radio"),
    RW("module-width", 89, E::kF32, "m", 0.2, 100, "PV module width"),
    RW("post-spacing", 91, E::kF32, "m", 1, 0, "post spacing (at least the module width)"),
    RW("terrain-slope", 93, E::kF32, "deg", -45, 45, "terrain slope, morning"),
    Scaled(RW("terrain-slope-evening", 95, E::kS16, "deg", -45, 45, "terrain slope, evening"), 10, true),
    P("battery-empty-recovery", 96, E::kU16, "10 mV", 1800, 2940, "battery empty: recovery voltage"),
    R("motor-state", 97, E::kByte, "", "motor state: nothing sets it in this system, reads 0"),
    RW("nocom-enable", 98, E::kU16, "", 1, 0, "act on loss of the link"),
    R("up-wind-speed-r", 99, E::kU16, "m/s", "wind stow: speed (written through up-wind-speed)"),
    R("up-start-time-r", 100, E::kU16, "s", "wind stow: time (written through up-start-time)"),
    R("low-wind-speed-r", 101, E::kU16, "m/s", "wind release: speed (written through low-wind-speed)"),
    R("low-stop-time-r", 102, E::kU16, "s", "wind release: time (written through low-stop-time)"),
    RW("east-soft-limit", 103, E::kF32, "deg", 0, std::numeric_limits<double>::infinity(), "east soft limit"),
    RW("west-soft-limit", 105, E::kF32, "deg", -std::numeric_limits<double>::infinity(), 91, "west soft limit"),
    RW("heat-enable", 107, E::kU16, "", 1, 0, "battery heating enabled"),
    RW("back-angle", 111, E::kU16, "deg", 60, 120, "back (night) angle"),
    RW("east-wind-angle", 112, E::kU16, "deg", 60, 90, "wind protection angle, east"),
    RW("west-wind-angle", 113, E::kU16, "deg", 90, 120, "wind protection angle, west"),
    Scaled(RW("shift-angle", 115, E::kS16, "deg", -89, 89, "south-north shift angle"), 100, true),
    RW("facing-wind-stop", 116, E::kU16, "", 1, 0, "facing-wind stop enabled"),
    RW("east-facing-wind-angle", 117, E::kU16, "deg", 30, 150, "facing-wind angle, east"),
    RW("west-facing-wind-angle", 118, E::kU16, "deg", 30, 150, "facing-wind angle, west"),
    P("battery-hot-trigger", 120, E::kU16, "C", 25, 80, "battery high temperature: trigger"),
    P("battery-hot-exit", 121, E::kU16, "C", 25, 80, "battery high temperature: exit"),
    P("soc-low-wait", 125, E::kU16, "", 0, 120, "wait before returning on low charge"),
    Scaled(RW("tower-azimuth", 133, E::kU16, "deg", 5.01, 355, "azimuth from the heliostat to the tower"), 100, false),
    Scaled(RW("tower-distance", 134, E::kU32, "m", 0.01, 5000, "distance to the tower's foot"), 100, false),
    Scaled(RW("tower-height", 136, E::kU32, "m", 0.01, 1000, "tower height"), 100, false),
    P("query-interval", 140, E::kU16, "s", 1, 60, "query action interval"),
    Command(P("encoder-command", 154, E::kU16, "", 1, 0, "angle encoder command")),
    Command(Scaled(P("azimuth-correction", 155, E::kU16, "deg", 0, 655.35, "azimuth angle correction command"), 100, false)),
    Command(Scaled(P("elevation-correction", 157, E::kU16, "deg", 0, 655.35, "elevation angle correction command"), 100, false)),
    Command(P("azimuth-fine-adjust", 158, E::kU16, "", 1, 0, "0x1111: -0.2 deg, 0x2222: +0.2 deg (reads the adjustment in tenths)")),
    Command(P("elevation-fine-adjust", 159, E::kU16, "", 1, 0, "0x3333: -0.2 deg, 0x4444: +0.2 deg (reads the adjustment in tenths)")),
    Command(RW("radio-read", 199, E::kU16, "", 1, 0, "0x6A6A asks the radio module for its parameters")),
    RW("radio-maker", 200, E::kU16, "", 1, 0, "radio module maker"),
    RW("radio-id-high", 201, E::kU16, "", 1, 0, "radio: device id, high"),
    RW("radio-id-low", 202, E::kU16, "", 1, 0, "radio: device id, low"),
    RW("radio-net-id", 203, E::kU16, "", 1, 0, "radio: network id"),
    RW("radio-add3", 204, E::kU16, "", 1, 0, "radio: parameter 3"),
    RW("radio-add4", 205, E::kU16, "", 1, 0, "radio: parameter 4"),
    RW("radio-channel", 206, E::kU16, "", 1, 0, "radio: channel"),
    RW("radio-add6", 207, E::kU16, "", 1, 0, "radio: parameter 6"),
    WriteOnly(RW("radio-key-high", 208, E::kU16, "", 1, 0, "radio: network key, high (write only; a 0x06 write is echoed with 0)")),
    WriteOnly(RW("radio-key-low", 209, E::kU16, "", 1, 0, "radio: network key, low (write only; a 0x06 write is echoed with 0)")),
    RW("radio-baudrate", 210, E::kU16, "", 1, 0, "radio: baud rate code"),
    RW("radio-parity", 211, E::kU16, "", 1, 0, "radio: parity code"),
    RW("radio-fq1", 212, E::kU16, "", 1, 0, "radio: frequency 1"),
    RW("radio-fq2", 213, E::kU16, "", 1, 0, "radio: frequency 2"),
    RW("radio-fq3", 214, E::kU16, "", 1, 0, "radio: frequency 3"),
    RW("radio-factor", 215, E::kU16, "", 1, 0, "radio: spreading factor"),
    RW("radio-mode", 216, E::kU16, "", 1, 0, "radio: mode"),
    RW("radio-bandwidth", 217, E::kU16, "", 1, 0, "radio: bandwidth"),
    RW("radio-power", 218, E::kU16, "", 1, 0, "radio: power"),
    // The compact set: the whole status and the configuration in scaled integers.
    R("c-protocol-version", 300, E::kU16, "", "protocol version: never set by this firmware, reads 0"),
    R("c-device-type", 301, E::kU16, "", "device type (as device-type)"),
    R("c-edition", 302, E::kId, "", "firmware edition (as edition)"),
    R("c-version1", 303, E::kId, "", "firmware version, first word (as version1)"),
    R("c-version2", 304, E::kId, "", "firmware version, second word (as version2)"),
    Scaled(R("c-pv-voltage", 305, E::kU16, "V", "the 24 V AC supply input (as pv-voltage)"), 10, false),
    Scaled(R("c-battery-voltage", 306, E::kU16, "V", "battery voltage: not measured in this system, reads 25.0"), 10, false),
    R("c-battery", 307, E::kSocTemp, "", "battery charge (not measured in this system, reads 0) and temperature (fixed at 25 C), as battery"),
    R("c-board-temperature", 308, E::kS16, "C", "board temperature"),
    R("c-battery-state-current", 309, E::kU16, "", "charger state (bits 15-12, only Term: reads 0x8000) and battery current (not measured, 0)"),
    RW("c-mode", 310, E::kU16, "", 1, 0, "work mode code"),
    R("c-warnings1", 311, E::kU16, "", "warning and fault bits 31-16 (as warnings)"),
    R("c-warnings2", 312, E::kU16, "", "warning and fault bits 15-0 (as warnings; bits 4 and 5 either axis)"),
    Scaled(R("c-motor-current", 313, E::kU16, "A", "axis 0 (elevation) motor current, tenths of an ampere on the wire"), 10, true),
    Scaled(R("c-target", 314, E::kU16, "deg", "axis 0 target angle"), 100, false),
    Scaled(R("c-angle", 315, E::kU16, "deg", "axis 0 measured angle"), 100, false),
    RW("c-remote-target", 384, E::kU16, "deg", 1, 0, "axis 0 target of the remote-target mode"),
    RW("c-wind-speed", 386, E::kU16, "m/s", 1, 0, "wind speed from the master"),
    RW("c-wind-direction", 387, E::kU16, "deg", 1, 0, "wind direction from the master"),
    Command(RW("c-year-month", 388, E::kBytes, "", 1, 0, "clock: year - 2000 : month")),
    Command(RW("c-day-hour", 389, E::kBytes, "", 1, 0, "clock: day : hour")),
    Command(RW("c-minute-second", 390, E::kBytes, "", 1, 0, "clock: minute : second")),
    RW("c-longitude", 391, E::kF32, "deg", -180, 180, "site longitude, east positive (the main build takes only its plant's)"),
    RW("c-latitude", 393, E::kF32, "deg", -90, 90, "site latitude, north positive (the main build takes only its plant's)"),
    RW("c-timezone", 395, E::kF32, "h", -12, 12, "site time zone, hours east of UTC"),
    Scaled(R("c-sun-elevation", 397, E::kU16, "deg", "sun elevation (0 below the horizon)"), 100, false),
    Scaled(R("c-sun-azimuth", 398, E::kU16, "deg", "sun azimuth"), 100, false),
    RW("c-address", 401, E::kU16, "", 1, 254, "controller address on the field bus"),
    Scaled(RW("c-tracking-accuracy", 403, E::kU16, "deg", 0.98, 5.1, "east-west tracking accuracy"), 100, false),
    RW("c-heat-enable", 404, E::kU16, "", 0, 1, "battery heating enabled"),
    RW("c-motor-orientation", 405, E::kU16, "", 0, 1, "motor orientation"),
    Open(Scaled(RW("c-over-current", 406, E::kU16, "A", 0.19, 20.1, "motor over-current threshold"), 100, false)),
    Scaled(RW("c-module-width", 407, E::kU16, "m", 0.2, 100, "PV module width"), 100, false),
    Scaled(RW("c-post-spacing", 408, E::kU16, "m", 1, 0, "post spacing (at least the module width)"), 100, false),
    Scaled(RW("c-terrain-slope", 409, E::kS16, "deg", -45, 45, "terrain slope, morning"), 100, true),
    Scaled(RW("c-terrain-slope-evening", 410, E::kS16, "deg", -45, 45, "terrain slope, evening"), 100, true),
    Scaled(RW("c-shift-angle", 413, E::kS16, "deg", -89, 89, "south-north shift angle"), 100, true),
    Command(RW("c-soft-limits", 415, E::kBytes, "deg", 1, 0, "east : west soft limits, whole degrees")),
    RW("c-dock-angle", 416, E::kU16, "deg", 30, 150, "cleaning dock angle"),
    RW("c-back-angle", 417, E::kU16, "deg", 60, 120, "back (night) angle"),
    RW("c-nocom-enable", 418, E::kU16, "", 0, 1, "act on loss of the link"),
    RW("up-wind-speed", 419, E::kU16, "m/s", 0, 40, "wind stow: speed"),
    RW("up-start-time", 420, E::kU16, "s", 0, 1000, "wind stow: time above the speed"),
    RW("low-wind-speed", 421, E::kU16, "m/s", 1, 0, "wind release: speed (below the stow speed)"),
    RW("low-stop-time", 422, E::kU16, "s", 0, 1000, "wind release: time below the speed"),
    RW("c-facing-wind-stop", 423, E::kU16, "", 0, 1, "facing-wind stop enabled"),
    RW("c-facing-wind-angles", 424, E::kBytes, "deg", 30, 150, "facing-wind angles, east : west"),
    P("c-battery-low-trigger", 425, E::kU16, "10 mV", 1800, 2940, "battery low: trigger voltage"),
    P("c-battery-low-recovery", 426, E::kU16, "10 mV", 1800, 2940, "battery low: recovery voltage"),
    P("c-battery-empty-trigger", 427, E::kU16, "10 mV", 1800, 2940, "battery empty: trigger voltage"),
    P("c-battery-empty-recovery", 428, E::kU16, "10 mV", 1800, 2940, "battery empty: recovery voltage"),
    P("c-battery-hot", 429, E::kBytes, "C", 25, 80, "battery high temperature, trigger : exit"),
    // Event log control.
    R("reset-count", 10000, E::kU32, "", "restart counter: never counted in this system, reads 0"),
    R("warning-log-count", 10002, E::kU16, "", "legacy warning table: nothing fills it in this system, reads 0"),
    RW("warning-log-ask", 10003, E::kU16, "", 0, 100, "legacy warning table: first record to show (nothing fills the table)"),
    R("operation-log-count", 10004, E::kU16, "", "legacy operation table: nothing fills it in this system, reads 0"),
    RW("operation-log-ask", 10005, E::kU16, "", 0, 100, "legacy operation table: first record of the window 10300-10389 (nothing fills the table)"),
    WriteOnly(RW("log-read", 10009, E::kU16, "", 1, 0, "loads up to ten event records from this number into 10100-10179 (1 the newest; a number past the end leaves the window as it was; see `vanectl log`)")),
};
// clang-format on

bool parse_double(std::string_view s, double* out) {
    // strtod needs a NUL-terminated string, which a string_view does not promise, so the text is
    // copied first.
    std::string t(s);
    if (t.empty()) return false;
    char* end = nullptr;
    // Cleared first so an ERANGE left by an earlier call does not reject this value.
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // Rejects text with no number, trailing text ("1.5x", "2 "; leading blanks are skipped by
    // strtod), a value strtod reports as ERANGE, and "nan". "inf" passes here and encode refuses
    // it.
    if (end == t.c_str() || *end != '\0' || errno == ERANGE || std::isnan(v)) return false;
    *out = v;
    return true;
}

bool parse_integer(std::string_view s, long long* out) {
    std::string t(s);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes C prefixes: "0x10" reads 16, "010" is octal and reads 8, and "-5" reads -5; a
    // value past long long sets ERANGE and fails.
    long long v = std::strtoll(t.c_str(), &end, 0);
    if (end == t.c_str() || *end != '\0' || errno == ERANGE) return false;
    *out = v;
    return true;
}

// to_chars with no precision writes the shortest text that reads back to the same double: 90 gives
// "90", 0.29 gives "0.29".
std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The float overload finds the shortest text for the float itself, so 0.2f shows "0.2" rather than
// the digits of its widened double.
std::string shortest(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Only min above max means "no range"; one infinite bound still counts, so east-soft-limit (0 to
// infinity) has a range.
bool has_range(const Register& r) {
    return r.min <= r.max;
}

// Wording by case: east-soft-limit gives "at least 0", west-soft-limit "at most 91", address "from
// 1 to 254", over-current "between 0.19 and 20.1 (exclusive)". accepted relies on the closed
// two-bound form starting with "from ".
std::string range_text(const Register& r) {
    if (std::isinf(r.min)) return (r.open ? "below " : "at most ") + shortest(r.max);
    if (std::isinf(r.max)) return (r.open ? "above " : "at least ") + shortest(r.min);
    return (r.open ? "between " : "from ") + shortest(r.min) + (r.open ? " and " : " to ") +
           shortest(r.max) + (r.open ? " (exclusive)" : "");
}

// A register with no range accepts every value. Otherwise the open flag picks strict or inclusive
// comparisons at both ends.
bool in_range(const Register& r, double v) {
    if (!has_range(r)) return true;
    return r.open ? (v > r.min && v < r.max) : (v >= r.min && v <= r.max);
}

}  // namespace

// Only float and 32-bit registers span two words; decode, decode_number and encode size their word
// spans by this.
int Register::width() const {
    return encoding == Encoding::kF32 || encoding == Encoding::kU32 ? 2 : 1;
}

// A view of the static array, so the pointers handed out by the lookups below stay valid for the
// program's life.
std::span<const Register> register_table() {
    return kTable;
}

// Linear search returning the first entry with this number. Only the first word of a two-word
// register is listed, so 4 (the second word of warnings) finds nothing.
const Register* find_by_number(uint16_t number) {
    for (const Register& r : kTable)
        if (r.number == number) return &r;
    return nullptr;
}

// Names are tried before numbers, so "warnings", "3" and "0x3" all find the same entry. Text that
// is neither a name nor a number from 0 to 65535 gives nullptr.
const Register* find_register(std::string_view text) {
    for (const Register& r : kTable)
        if (text == r.name) return &r;
    long long n = 0;
    if (parse_integer(text, &n) && n >= 0 && n <= 0xFFFF)
        return find_by_number(static_cast<uint16_t>(n));
    return nullptr;
}

uint16_t float_high(float f) {
    // bit_cast keeps the float's exact bits. The high half goes first, matching float_from and
    // decode's w[0]-as-high order.
    return static_cast<uint16_t>(std::bit_cast<uint32_t>(f) >> 16);
}
uint16_t float_low(float f) {
    return static_cast<uint16_t>(std::bit_cast<uint32_t>(f));
}
float float_from(uint16_t high, uint16_t low) {
    return std::bit_cast<float>(static_cast<uint32_t>(high) << 16 | low);
}

std::optional<double> decode_number(const Register& r, std::span<const uint16_t> w) {
    // Gives nullopt when fewer words than width() are passed, and for the byte-pair and
    // charge:temperature encodings, which have no single number.
    if (w.size() < static_cast<size_t>(r.width())) return std::nullopt;
    switch (r.encoding) {
        case Encoding::kU16:
            return w[0];
        case Encoding::kS16:
            return static_cast<int16_t>(w[0]);
        case Encoding::kByte:
            return w[0] & 0xFF;
        case Encoding::kF32:
            return float_from(w[0], w[1]);
        case Encoding::kU32: {
            const uint32_t u = static_cast<uint32_t>(w[0]) << 16 | w[1];
            // Words 7, 41248 make 500000; at tower-distance's scale 100 that is 5000 m.
            return r.scale != 1 ? u / r.scale : u;
        }
        case Encoding::kScaled: {
            // A signed register reads its word as int16 first: at scale 100, 65486 becomes -50,
            // then -0.5.
            const double raw = r.is_signed ? static_cast<int16_t>(w[0]) : w[0];
            return raw / r.scale;
        }
        case Encoding::kId:
            return w[0];
        case Encoding::kCharger:
            // Only the low byte counts, the same byte decode names bit by bit.
            return w[0] & 0xFF;
        case Encoding::kBytes:
        case Encoding::kSocTemp:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string decode(const Register& r, std::span<const uint16_t> w) {
    // Too few words give "?" rather than reading past the span.
    if (w.size() < static_cast<size_t>(r.width())) return "?";
    switch (r.encoding) {
        case Encoding::kBytes:
            // The high byte first, then the low: 6150 shows as "24:6".
            return std::to_string(w[0] >> 8) + ":" + std::to_string(w[0] & 0xFF);
        case Encoding::kSocTemp:
            // The charge byte is read unsigned. The temperature byte is read as int8, so a low
            // byte of 0xF6 shows -10 C.
            return "charge " + std::to_string(w[0] >> 8) + " %, " +
                   std::to_string(static_cast<int8_t>(w[0] & 0xFF)) + " C";
        case Encoding::kF32:
            return shortest(float_from(w[0], w[1]));
        case Encoding::kId: {
            char b[24];
            // For example, 779 prints "779 (0x030B)". The longest output, "65535 (0xFFFF)", fits
            // the 24-byte buffer.
            std::snprintf(b, sizeof b, "%u (0x%04X)", w[0], w[0]);
            return b;
        }
        case Encoding::kCharger: {
            // Names are for bits 0 to 7, lowest first. A word of 8 gives "8 (Term)". The high byte
            // is ignored.
            static const char* const bits[] = {
                "Heating",         "PreCharge",     "CCCV", "Term", "MaxChargeTimeFault",
                "BatMissingFault", "BatShortFault", "bit7"};
            std::string names;
            for (int b = 0; b < 8; ++b)
                if (w[0] >> b & 1) names += (names.empty() ? "" : ", ") + std::string(bits[b]);
            return std::to_string(w[0] & 0xFF) + (names.empty() ? "" : " (" + names + ")");
        }
        case Encoding::kScaled: {
            // Print with exactly the digits the scale carries, so 1230 tenths shows as 123.0.
            const double v = *decode_number(r, w);
            // decode_number cannot be empty here because width was checked above. Digits follow
            // the scale: 100 gives two, 10 gives one, any other gives none.
            const int digits = r.scale >= 100 ? 2 : r.scale >= 10 ? 1 : 0;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.*f", digits, v);
            return buf;
        }
        case Encoding::kU32:
            // A scaled 32-bit value always prints two decimals, whatever the scale. An unscaled
            // one prints the whole high<<16|low integer.
            if (r.scale != 1) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.2f", *decode_number(r, w));
                return buf;
            }
            return std::to_string(static_cast<uint32_t>(w[0]) << 16 | w[1]);
        default:
            // Covers u16, s16 and byte: shortest prints whole numbers with no fraction, such as
            // "65535" or "-40".
            return shortest(*decode_number(r, w));
    }
}

// Returns either the words in wire order or an error "name: reason" with no words, never both.
Encoded encode(const Register& r, std::string_view text) {
    Encoded out;
    const std::string name = r.name;
    // The lambda clears any words set so far and returns a copy of out, so each failure path ends
    // with return fail(...).
    auto fail = [&](const std::string& why) {
        out.words.clear();
        out.error = name + ": " + why;
        return out;
    };
    // writable() is checked first. The switch then refuses the read-only encodings again, even on
    // a register that passes.
    if (!r.writable()) return fail("read-only register");
    switch (r.encoding) {
        case Encoding::kSocTemp:
        case Encoding::kId:
        case Encoding::kCharger:
            return fail("read-only register");
        case Encoding::kBytes: {
            // Both halves go through parse_integer, so hex halves work too. "24:6" becomes 6150,
            // and text without a colon fails.
            const size_t colon = text.find(':');
            long long hi = 0, lo = 0;
            if (colon == std::string_view::npos || !parse_integer(text.substr(0, colon), &hi) ||
                !parse_integer(text.substr(colon + 1), &lo))
                return fail("'" + std::string(text) + "' is not a byte pair HIGH:LOW");
            for (long long b : {hi, lo}) {
                if (b < 0 || b > 255)
                    return fail(std::to_string(b) + " does not fit in a byte (0 to 255)");
                // The table range applies to each half: c-facing-wind-angles (30 to 150) takes
                // "45:135" as 11655 but refuses "20:135" on the 20.
                if (has_range(r) && !in_range(r, static_cast<double>(b)))
                    return fail(std::to_string(b) + " is out of range: each half " + range_text(r));
            }
            out.words = {static_cast<uint16_t>(hi << 8 | lo)};
            return out;
        }
        case Encoding::kU16:
        case Encoding::kS16:
        case Encoding::kByte: {
            long long v = 0;
            if (!parse_integer(text, &v))
                return fail("'" + std::string(text) + "' is not a whole number");
            // The register's own capacity is checked before the table range, so the two messages
            // say which limit was hit.
            const long long lo = r.encoding == Encoding::kS16 ? -32768 : 0;
            const long long hi = r.encoding == Encoding::kS16    ? 32767
                                 : r.encoding == Encoding::kByte ? 255
                                                                 : 65535;
            if (v < lo || v > hi)
                return fail(std::to_string(v) + " is out of range: the register holds " +
                            std::to_string(lo) + " to " + std::to_string(hi));
            // A register with no range, such as mode, passes this check unconditionally.
            if (!in_range(r, static_cast<double>(v)))
                return fail(std::to_string(v) + " is out of range: the controller accepts " +
                            range_text(r));
            // A negative s16 wraps to its two's-complement word: -1 travels as 65535.
            out.words = {static_cast<uint16_t>(v)};
            return out;
        }
        case Encoding::kF32:
        case Encoding::kScaled:
        case Encoding::kU32: {
            double v = 0;
            // "inf" parses but is refused here, because the infinite bounds of the soft limits
            // would otherwise let it through in_range.
            if (!parse_double(text, &v) || std::isinf(v))
                return fail("'" + std::string(text) + "' is not a number");
            // The range is checked on the user's value before any scaling: c-tracking-accuracy
            // takes 0.98 to 5.1 in degrees, not in hundredths.
            if (!in_range(r, v))
                return fail(std::string(text) + " is out of range: the controller accepts " +
                            range_text(r));
            if (r.encoding == Encoding::kF32) {
                // The double is narrowed to the nearest float, so a value like 121.4726 travels as
                // the closest float to it.
                const float f = static_cast<float>(v);
                out.words = {float_high(f), float_low(f)};
                return out;
            }
            // Rounded, not truncated: 0.29 × 100 must travel as 29, not 28.
            const double wire = std::round(v * r.scale);
            // For example, tower-height 1000 at scale 100 is 100000, sent as words 1, 34464, high
            // first.
            if (r.encoding == Encoding::kU32) {
                if (wire < 0 || wire > 4294967295.0)
                    return fail(std::string(text) + " does not fit the register pair");
                const auto u = static_cast<uint32_t>(wire);
                out.words = {static_cast<uint16_t>(u >> 16), static_cast<uint16_t>(u)};
                return out;
            }
            // The 16-bit capacity is applied after scaling. The message divides it back into the
            // user's units, so unsigned scale 100 reads "0 to 655.35".
            const double lo = r.is_signed ? -32768 : 0, hi = r.is_signed ? 32767 : 65535;
            if (wire < lo || wire > hi)
                return fail(std::string(text) + " is out of range: the register holds " +
                            shortest(lo / r.scale) + " to " + shortest(hi / r.scale));
            // The value goes through int32 because converting a negative double straight to uint16
            // is undefined. At scale 100, -0.5 becomes -50, then 65486.
            out.words = {static_cast<uint16_t>(static_cast<int32_t>(wire))};
            return out;
        }
    }
    // Reached only when encoding holds a value outside the named enumerators, all of which the
    // switch handles.
    return fail("cannot be written");
}

// Empty for a register with no range or one writable() rejects. A leading "from " is dropped, so
// "from 1 to 254" becomes "1 to 254", while "at least 0" stays as it is.
std::string accepted(const Register& r) {
    if (!has_range(r) || !r.writable()) return "";
    std::string t = range_text(r);
    return t.rfind("from ", 0) == 0 ? t.substr(5) : t;
}

// Short labels for listings. kId shows as "u16" even though decode adds the hex form.
const char* encoding_name(const Register& r) {
    switch (r.encoding) {
        case Encoding::kU16:
            return "u16";
        case Encoding::kS16:
            return "s16";
        case Encoding::kByte:
            return "byte";
        case Encoding::kF32:
            return "float";
        case Encoding::kU32:
            // Only scale 100 is named; a 32-bit register with any other scale shows plain "u32".
            return r.scale == 100 ? "u32/100" : "u32";
        case Encoding::kScaled:
            // The label comes from scale and sign; any scale other than 10 or 100 shows as
            // "scaled".
            return r.scale == 10    ? (r.is_signed ? "s16/10" : "u16/10")
                   : r.scale == 100 ? (r.is_signed ? "s16/100" : "u16/100")
                                    : "scaled";
        case Encoding::kBytes:
            return "hi:lo";
        case Encoding::kSocTemp:
            return "soc:temp";
        case Encoding::kId:
            return "u16";
        case Encoding::kCharger:
            return "bits";
    }
    return "?";
}

// The protection flag shows only on write and read-write access. A read-only register prints "R"
// whatever that flag holds.
const char* access_name(const Register& r) {
    if (r.access == Access::kRead) return "R";
    if (r.access == Access::kWrite) return r.is_protected ? "W,P" : "W";
    return r.is_protected ? "RW,P" : "RW";
}

}  // namespace vanectl
