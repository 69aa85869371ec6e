// The controller's work modes, once for every master: code, name, the names still accepted for
// it, the firmware's own name, and what it means for a field (its class). vanectl's commands, its
// log and plots, the console's actions, page and JSON, and vanefield's status line and field
// trace all read this table, so a mode is called and counted the same wherever it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace master {

// What a unit in a mode is doing, as the field's views count and colour it.
enum class ModeClass {
    kTracking,    // following the sun (or the master's targets)
    kStopped,     // stop, and any code the controller turns into stop at its next pass
    kWind,        // the wind stow
    kRain,        // the rain position
    kManual,      // manual, the motors stopped or running
    kProtective,  // snow, flood, battery low, hail, emergency avoidance
    kService,     // maintenance, cleaning, angle calibration
};
// "tracking", "stopped", "wind", "rain", "manual", "protective", "service".
const char* mode_class_name(ModeClass c);

struct Mode {
    uint16_t code;
    const char* name;           // "tracking", "manual-west", ...
    const char* aliases;        // older names still accepted, space-separated ("auto")
    const char* firmware_name;  // "AUTO_MODE"
    ModeClass mode_class;
    bool writable;  // the controller takes it from a master
    const char* what;
};
// Every mode a master may meet, in the order `vanectl mode --help` lists them; 0xFE (keep) and
// 0xFF (reset) are values a master writes, never a mode a controller is in.
std::span<const Mode> modes();
// The entry of a code, null when the table has none.
const Mode* find_mode(uint16_t code);

// A mode's name or one of its older names ("auto", "stow", ...); empty for anything else.
std::optional<uint16_t> mode_by_name(std::string_view text);
// A name, an older name ("auto", "stow", ...), the firmware's name ("AUTO_MODE"), or a code
// ("0x20", "32"); empty when it is none of them.
std::optional<uint16_t> parse_mode(std::string_view text);
// The mode's name ("tracking"), or the code in hex when it names none.
std::string mode_name(uint16_t code);
// "tracking (0x20)".
std::string mode_label(uint16_t code);
// The firmware's own name of a mode code ("AUTO_MODE"), or the code in hex.
std::string mode_firmware_name(uint16_t code);
// The class of the mode a controller reports. The controller looks at the low byte only, and
// turns a code of no mode into stop at its next pass.
ModeClass mode_class(uint16_t code);
// Whether a mode written and then read back was taken: the same code, or one the controller
// moves to by itself from it at once (tracking asked in a gust or on a flat battery becomes the
// wind or the battery mode within a second, before the read-back after the save).
bool mode_taken(uint16_t asked, uint16_t read_back);

}  // namespace master
