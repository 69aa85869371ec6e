/*
 * Turns the host program's command line into ProgramOptions. Each option comes as `--name value`
 * or `--name=value`, is checked and stored, and the first unusable one stops parsing with a
 * one-line message. parse_seconds turns seconds into microseconds, parse_clock turns a --clock
 * date into calendar seconds, and endpoints are only validated and kept as their text.
 * kSolvaneProgram supplies the help text and the default data directory. After the loop a
 * cross-option rule is checked, and the idle timeout is handed to the gateway.
 */
#include "programs/host/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/host/board.h"
#include "programs/host/endpoint.h"

namespace host {

namespace {

// Accepts "host" or exactly YYYY-MM-DDTHH:MM:SS, with years 2000 to 2099 and a day that exists in
// that month. On failure it returns false and leaves `out` untouched.
bool parse_clock(const std::string& text, ClockChoice* out) {
    if (text == "host") {
        out->kind = ClockChoice::kHost;
        return true;
    }
    // `tail` catches anything after the seconds, which makes the match count 7 and so rejects the
    // text. For example "2024-03-01T12:00:00Z" yields 7, while the bare form yields exactly 6.
    int y, mo, d, h, mi, s;
    char tail;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
        6)
        return false;
    // The day's upper bound depends on the month and year, so it is checked separately below.
    if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59 || d < 1)
        return false;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule. Within 2000 to 2099 every multiple of 4 is leap, and 2000 qualifies
    // through the 400 clause.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Reads as (mo == 2 && leap) ? 29 : mdays[mo - 1], and mo is already 1..12, so the index stays
    // in range. For example 2024-02-29 passes (dim 29), while 2023-02-29 fails (dim 28).
    int dim = mo == 2 && leap ? 29 : mdays[mo - 1];
    if (d > dim) return false;
    out->kind = ClockChoice::kGiven;
    out->seconds = civil_to_seconds(y, mo, d, h, mi, s);
    return true;
}

}  // namespace

// The help text is a printf format whose single %s receives the program name. This kind gives no
// --line check, so --line is reported as an unknown option for it.
const ProgramKind kSolvaneProgram{
    "Usage: %s [options]\n"
    "Runs the heliostat controller firmware on a virtual-time machine with a simulated\n"
    "board around it.\n"
    "\n"
    "  --data DIR            data directory: internal flash image, battery-backed\n"
    "                        calendar (default ./solvane-data, created with its parents\n"
    "                        if missing; one running controller per directory)\n"
    "  --speed N|max         virtual seconds per wall-clock second (default 1); max runs\n"
    "                        as fast as the host allows\n"
    "  --until SECONDS       simulated run length; without it the program runs until\n"
    "                        SIGINT or SIGTERM and then exits cleanly\n"
    "  --clock WHEN          YYYY-MM-DDTHH:MM:SS (the site's local time) or host (the\n"
    "                        host's universal time moved by the controller's time zone):\n"
    "                        sets the battery-backed calendar before the board starts,\n"
    "                        replacing a stored one (said on stderr). Without it the\n"
    "                        calendar goes on from where the board last ran; a fresh one\n"
    "                        starts at 2000-01-01T00:00:00\n"
    "  --status SECONDS      print a status line every SECONDS of simulated time\n"
    "  --trace FILE          write a CSV trace of the shared state to FILE\n"
    "  --trace-every SECONDS trace period in simulated seconds (default 1)\n"
    "  --world-trace FILE    write a CSV of the world's truth at the same instants: true\n"
    "                        axis angles (degrees), motor speeds (rpm), motor currents\n"
    "                        (A), load torques at the motor shafts (N m), wind (m/s)\n"
    "  --field ENDPOINT      the master's end of the field link (radio air side, or the\n"
    "                        wired bus with --radio none): pty:PATH (a pseudo-terminal\n"
    "                        with a symlink at PATH, removed at exit; a second program\n"
    "                        that opens it is told of on stderr), tcp:[HOST:]PORT\n"
    "                        (listens, loopback by default; the raw RTU frames, one\n"
    "                        master at a time, a second one is refused), mbtcp:[HOST:]PORT\n"
    "                        (a Modbus TCP gateway: several clients, one request at a\n"
    "                        time on the line, unit id = address) or none (default none).\n"
    "                        Endpoints live as long as the program: a connection\n"
    "                        survives a reset of the board. A listening endpoint\n"
    "                        on any address but loopback lets anyone who reaches it\n"
    "                        be a master (write work modes, start an update that\n"
    "                        leaves the unit deaf for minutes): the program warns on\n"
    "                        stderr\n"
    "  --service ENDPOINT    the wired RS-485 service line, as above (default\n"
    "                        pty:DATA/service)\n"
    "  --ble ENDPOINT        the phone side of the Bluetooth module, as above (default\n"
    "                        none)\n"
    "  --radio ybt|jxyl|none radio module family on the field link, or none for a wired\n"
    "                        RS-485 field bus (default ybt)\n"
    "  --idle-timeout SECONDS an mbtcp: client that sends nothing for SECONDS of wall-\n"
    "                        clock time, with no request of its own waiting, is closed\n"
    "                        (default 60; 0 keeps idle clients); when all 16 places are\n"
    "                        taken, the longest idle client gives way to a new one\n"
    "  --script FILE         scripted master in simulated time, one action per line:\n"
    "                        @SECONDS field|service|ble HEX... [nocrc] [expect PATTERN]\n"
    "                        (the CRC is appended unless nocrc; expect checks the first\n"
    "                        reply within 1 s against PATTERN, its first bytes with ??\n"
    "                        for any byte, or none for no reply; a failed one makes the\n"
    "                        exit code 1), or @SECONDS world ACTION (the world actions\n"
    "                        below); '#' starts a comment. Sends (>), replies (<) and\n"
    "                        checks are printed with their simulated times\n"
    "  --script-log FILE     write the script's sends and replies to FILE, not stdout\n"
    "  --help                show this text\n"
    "\n"
    "On start a banner on stderr names the configuration, the data directory, the\n"
    "calendar and where it came from, each link's endpoint and the pace; a line on\n"
    "stderr tells each restart of the board and its cause.\n"
    "\n"
    "Status line (stdout, every --status SECONDS):\n"
    "  [  T s] DATE TIME mode 0xMM (NAME) status U | sun el E az A rise R set S |\n"
    "  target T0 T1 | angle A0 A1 | faults NAMES\n"
    "  T s        simulated seconds since the program started\n"
    "  DATE TIME  the controller's calendar, site local time (\"starting\" instead of\n"
    "             the rest while the firmware has not read it after a boot)\n"
    "  mode       work-mode code (register 2) and its name\n"
    "  status     firmware update: 0 none, 1 erasing, 2 receiving, 3 installing\n"
    "  sun el az  the sun's elevation and azimuth (clockwise from north), degrees\n"
    "  rise set   sunrise and sunset, site local time in decimal hours (6.50 = 06:30)\n"
    "  target     the axis targets, elevation (axis 0) then azimuth (axis 1), degrees\n"
    "  angle      the measured axis angles, same order, degrees (not read yet: the\n"
    "             encoders have not both answered since the board started)\n"
    "  faults     the faults set, by name, each axis's marked elevation: or azimuth:\n"
    "             (not-moving, encoder-silent, ...), then the system's; none when clear\n",
    "./solvane-data", nullptr};

// Takes any strtod number that uses the whole string, is finite and lies in (0, 100 × 366 days],
// that is up to 3,162,240,000 s. The result is rounded to the nearest microsecond, so 1.5 gives
// 1,500,000.
bool parse_seconds(const std::string& text, uint64_t* us) {
    if (text.empty()) return false;
    char* end = nullptr;
    // errno is cleared so that an out-of-range result from strtod is not mistaken for a leftover
    // error; for example "1e-400" is rejected.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    if (v <= 0 || v > 366.0 * 86400.0 * 100) return false;
    *us = static_cast<uint64_t>(std::llround(v * 1e6));
    // A positive value below half a microsecond, such as 1e-7, rounds to 0 and is rejected here.
    return *us > 0;
}

// Only data_dir is reset from the kind; every other field keeps what `out` held on entry. For a
// repeated option the last one wins, except --line, which accumulates. False with an empty error
// means --help was shown; false with a message means a bad command line.
bool parse_program_options(int argc, char** argv, const char* program, ProgramOptions* out,
                           std::string* error, const ProgramKind& kind) {
    out->data_dir = kind.default_data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        auto eq = arg.find('=');
        // Only arguments starting with "--" are split, and at the first '='. So "--data=a=b" gives
        // the value "a=b", and "--data=" gives an empty value that the empty checks below catch.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Without '=', the value is the next argument, and i is advanced so the loop skips it. The
        // next argument is taken even if it looks like an option, so "--data --speed" makes
        // "--speed" the data directory.
        auto need = [&](std::string* v) {
            if (has_value) {
                *v = value;
                return true;
            }
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        std::string v;
        // Help stops parsing at once; options after it are not looked at.
        if (arg == "--help" || arg == "-h") {
            std::printf(kind.help, program);
            error->clear();
            return false;
        } else if (arg == "--data") {
            if (!need(&v)) return false;
            if (v.empty()) {
                *error = "--data needs a directory";
                return false;
            }
            out->data_dir = v;
        } else if (arg == "--speed") {
            if (!need(&v)) return false;
            if (v == "max") {
                // Zero is the stored form of max, meaning no pacing.
                out->speed = 0;
            } else {
                char* end = nullptr;
                double s = std::strtod(v.c_str(), &end);
                // Values too large for a double come back as infinity and fail isfinite; finite
                // values above 1e9 fail the range check.
                if (end == v.c_str() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 1e9) {
                    *error = "--speed takes a positive number or max, not '" + v + "'";
                    return false;
                }
                out->speed = s;
            }
        } else if (arg == "--until") {
            if (!need(&v)) return false;
            if (!parse_seconds(v, &out->until_us)) {
                *error = "--until takes a positive number of seconds, not '" + v + "'";
                return false;
            }
        } else if (arg == "--clock") {
            if (!need(&v)) return false;
            if (!parse_clock(v, &out->clock)) {
                *error = "--clock takes YYYY-MM-DDTHH:MM:SS (years 2000 to 2099) or host, not '" +
                         v + "'";
                return false;
            }
        } else if (arg == "--status") {
            if (!need(&v)) return false;
            if (!parse_seconds(v, &out->status_every_us)) {
                *error = "--status takes a positive number of seconds, not '" + v + "'";
                return false;
            }
        } else if (arg == "--trace") {
            if (!need(&v)) return false;
            if (v.empty()) {
                *error = "--trace needs a file name";
                return false;
            }
            out->trace_path = v;
        } else if (arg == "--world-trace") {
            if (!need(&v)) return false;
            if (v.empty()) {
                *error = "--world-trace needs a file name";
                return false;
            }
            out->world_trace_path = v;
        } else if (arg == "--trace-every") {
            if (!need(&v)) return false;
            if (!parse_seconds(v, &out->trace_every_us)) {
                *error = "--trace-every takes a positive number of seconds, not '" + v + "'";
                return false;
            }
        } else if (arg == "--field" || arg == "--service" || arg == "--ble") {
            if (!need(&v)) return false;
            // The parsed spec is only used for validation. The original text is what gets stored.
            EndpointSpec spec;
            std::string why;
            if (!parse_endpoint(v, &spec, &why)) {
                *error = arg + ": " + why;
                return false;
            }
            (arg == "--field" ? out->field : arg == "--service" ? out->service : out->ble) = v;
        } else if (arg == "--radio") {
            if (!need(&v)) return false;
            if (v != "ybt" && v != "jxyl" && v != "none") {
                *error = "--radio takes ybt, jxyl or none, not '" + v + "'";
                return false;
            }
            out->radio = v;
        } else if (arg == "--line" && kind.line_ok != nullptr) {
            if (!need(&v)) return false;
            std::string why;
            if (!kind.line_ok(v, &why)) {
                *error = "--line: " + why;
                return false;
            }
            out->lines.push_back(v);
        } else if (arg == "--idle-timeout") {
            if (!need(&v)) return false;
            uint64_t us = 0;
            // Both "0" and "none" disable the timeout. Any other value is truncated to
            // milliseconds, so 2.5 gives 2,500,000 µs and then 2500 ms. Values under 1 ms, such as
            // 0.0005, are refused because they would truncate to 0 and silently mean none.
            if (v == "0" || v == "none") {
                out->idle_timeout_ms = 0;
            } else if (parse_seconds(v, &us) && us >= 1000) {
                out->idle_timeout_ms = us / 1000;
            } else {
                *error =
                    "--idle-timeout takes a number of seconds (at least 0.001) or 0 for "
                    "none, not '" +
                    v + "'";
                return false;
            }
        } else if (arg == "--script" || arg == "--script-log") {
            if (!need(&v)) return false;
            if (v.empty()) {
                *error = arg + " needs a file name";
                return false;
            }
            (arg == "--script" ? out->script_path : out->script_log_path) = v;
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
    }
    // Checked after the loop, so --script may come before or after --script-log.
    if (!out->script_log_path.empty() && out->script_path.empty()) {
        *error = "--script-log needs --script (it logs the script's sends and replies)";
        return false;
    }
    // Applied only once every option has parsed. Without --idle-timeout, the value passed is
    // whatever idle_timeout_ms held on entry.
    set_gateway_idle_timeout(out->idle_timeout_ms);
    return true;
}

}  // namespace host
