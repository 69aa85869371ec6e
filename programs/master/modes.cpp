/*
 * Keeps the one table of controller mode codes and the lookups every master runs over it. Text
 * goes to a code through mode_by_name (names and older names) or the looser parse_mode (also
 * firmware names and plain numbers), and a code goes back to text through mode_name, mode_label
 * and mode_firmware_name, which fall back to hex when the table has no entry. The only state is
 * the constant table, and every lookup scans it linearly, so the first matching row wins.
 */
#include "programs/master/modes.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace master {
namespace {

using C = ModeClass;

// Rows follow the help listing, not code order (0x80 comes before 0x70, and 0x10 after 0x90). Each
// row holds the code, name, space-separated older names, firmware name, class, whether a master
// may write it, and a description.
constexpr Mode kModes[] = {
    {0x00, "stop", "", "STOP_MODE", C::kStopped, true, "stop both axes"},
    {0x20, "tracking", "auto", "AUTO_MODE", C::kTracking, true, "follow the sun"},
    {0x21, "rain", "", "AUTO_RAIN_MODE", C::kRain, true, "rain position"},
    {0x22, "snow", "", "AUTO_SNOW_MODE", C::kProtective, true, "snow position"},
    {0x23, "flood", "", "AUTO_FLOOD_MODE", C::kProtective, true, "flood position"},
    {0x24, "wind", "", "AUTO_WIND_MODE", C::kWind, true, "wind stow"},
    {0x25, "battery-low", "", "AUTO_BATSOCLOW_MODE", C::kProtective, false,
     "battery low (entered by the controller only)"},
    {0x28, "remote-target", "remote", "AUTO_AI_MODE", C::kTracking, true,
     "follow the master's target angles (registers 34, 35)"},
    {0x40, "maintenance", "", "MAINTENANCE_MODE", C::kService, true, "maintenance"},
    {0x60, "cleaning", "clean", "CLEAN_MODE", C::kService, true, "cleaning position"},
    {0x80, "angle-calibration", "calibration", "ANGLE_CALIBRATION_MODE", C::kService, true,
     "angle calibration"},
    {0x70, "hail", "", "HAIL_MODE", C::kProtective, true, "hail position"},
    {0x90, "emergency", "stow", "EMERGENCY_AVOID_MODE", C::kProtective, true,
     "emergency avoidance: the mirror flat, kept until a master says otherwise"},
    {0x10, "manual", "", "MANUAL_MODE", C::kManual, true, "manual, motors stopped"},
    {0x14, "manual-west", "", "MANUAL_WEST_MODE", C::kManual, true, "manual: run west"},
    {0x15, "manual-anticlockwise", "", "MANUAL_ANTICLKWISE_MODE", C::kManual, true,
     "manual: run anticlockwise"},
    {0x16, "manual-north", "", "MANUAL_NORTH_MODE", C::kManual, true, "manual: run north"},
    {0x17, "manual-vertical", "", "MANUAL_VERTICAL_MODE", C::kManual, true,
     "manual: run to vertical"},
    {0x18, "manual-east", "", "MANUAL_EAST_MODE", C::kManual, true, "manual: run east"},
    {0x19, "manual-clockwise", "", "MANUAL_CLKWISE_MODE", C::kManual, true,
     "manual: run clockwise"},
    {0x1A, "manual-south", "", "MANUAL_SOUTH_MODE", C::kManual, true, "manual: run south"},
    {0x1B, "manual-horizontal", "", "MANUAL_HORIZONTOL_MODE", C::kManual, true,
     "manual: run to horizontal"},
    {0xFE, "keep", "", "KEEP_MODE", C::kStopped, true, "keep the present mode"},
    {0xFF, "reset", "", "RESET_MODE", C::kStopped, true, "restart the controller (no reply)"},
};

// Two hex digits for a byte-sized code and four above 0xFF: 0x20 gives "0x20", 0x120 gives
// "0x0120".
std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, v > 0xFF ? "0x%04X" : "0x%02X", v);
    return b;
}

// Matches whole words only: with words "calibration" and w "cal", the one token is "calibration",
// so there is no match. An empty list never matches because the loop does not run.
bool among(std::string_view words, std::string_view w) {
    size_t p = 0;
    while (p < words.size()) {
        size_t e = words.find(' ', p);
        if (e == std::string_view::npos) e = words.size();
        if (words.substr(p, e - p) == w) return true;
        p = e + 1;
    }
    return false;
}

}  // namespace

// Each enumerator has a case; the return after the switch only serves a value outside the enum.
const char* mode_class_name(ModeClass c) {
    switch (c) {
        case C::kTracking:
            return "tracking";
        case C::kStopped:
            return "stopped";
        case C::kWind:
            return "wind";
        case C::kRain:
            return "rain";
        case C::kManual:
            return "manual";
        case C::kProtective:
            return "protective";
        case C::kService:
            return "service";
    }
    return "stopped";
}

std::span<const Mode> modes() {
    return kModes;
}

// Compares the full 16-bit code, unlike mode_class, which masks to the low byte first.
const Mode* find_mode(uint16_t code) {
    for (const Mode& m : kModes)
        if (m.code == code) return &m;
    return nullptr;
}

// A current name or any older name matches, and the first row in table order wins.
std::optional<uint16_t> mode_by_name(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const Mode& m : kModes)
        if (text == m.name || among(m.aliases, text)) return m.code;
    return std::nullopt;
}

// Tries the looser forms in turn: a name or older name, then a firmware name, then the extra
// tracking sub-mode name, and last a number.
std::optional<uint16_t> parse_mode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (const auto code = mode_by_name(text)) return code;
    for (const Mode& m : kModes)
        if (text == m.firmware_name) return m.code;
    // The firmware's name of the automatic group's tracking sub-mode.
    if (text == "AUTO_TRACKER_MODE") return 0x20;
    // strtol needs a NUL-terminated string, which a string_view does not promise, so the text is
    // copied first.
    std::string t(text);
    char* end = nullptr;
    // Base 0 takes "0x20" and "32" alike, and a leading 0 means octal, so "040" is also 32.
    const long v = std::strtol(t.c_str(), &end, 0);
    // The whole text must be a number in 0..0xFFFF, so "0x20 " with a trailing space fails. A code
    // with no table row, such as "0x1234", is still returned.
    if (*end == '\0' && v >= 0 && v <= 0xFFFF) return static_cast<uint16_t>(v);
    return std::nullopt;
}

std::string mode_name(uint16_t code) {
    const Mode* m = find_mode(code);
    return m ? m->name : hex(code);
}

// mode_label(0x24) gives "wind (0x24)", and a code with no row, 0x33, gives just "0x33".
std::string mode_label(uint16_t code) {
    const Mode* m = find_mode(code);
    return m ? std::string(m->name) + " (" + hex(code) + ")" : hex(code);
}

std::string mode_firmware_name(uint16_t code) {
    const Mode* m = find_mode(code);
    return m ? m->firmware_name : hex(code);
}

// Only the low byte is looked up, so 0x0124 counts as wind. A code with no row, such as 0x33,
// counts as stopped.
ModeClass mode_class(uint16_t code) {
    const Mode* m = find_mode(code & 0xFF);
    return m ? m->mode_class : ModeClass::kStopped;
}

// Apart from an exact match, asking for tracking (0x20) also accepts wind (0x24) or battery-low
// (0x25). The reverse does not hold: asking for 0x24 and reading back 0x20 is false.
bool mode_taken(uint16_t asked, uint16_t read_back) {
    return read_back == asked || (asked == 0x20 && (read_back == 0x24 || read_back == 0x25));
}

}  // namespace master
