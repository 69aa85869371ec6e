// vanefield: a field of heliostat controllers on one radio channel with their master's radio.
// Every unit is the whole main-configuration board of the controller program, with its own world
// and data directory, in processes of its own; one medium process owns the channel and the
// field's clock and keeps the units in step (medium.h, exchange.h).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "programs/host/banner.h"
#include "programs/host/gateway.h"
#include "programs/host/links.h"
#include "programs/host/options.h"
#include "programs/master/wire.h"
#include "programs/vanefield/layout.h"
#include "programs/vanefield/medium.h"
#include "programs/vanefield/script.h"
#include "programs/vanefield/unit.h"
#include "sim/world_actions.h"

namespace {

// Prefix of every error line and of the unit processes' program names.
constexpr const char* kProgram = "vanefield";

// The help text's %s takes the program's name; the legend at its end explains the fields of the
// status line.
const host::ProgramKind kVanefieldProgram{
    "Usage: %s --layout FILE [options]\n"
    "Runs a field of heliostat controllers (main configuration) on one radio channel with\n"
    "their master's radio: every unit the whole board of the controller program with its own\n"
    "world and data directory, all on one timeline in virtual time.\n"
    "\n"
    "  --layout FILE         the field: the master's radio and one row per unit (address,\n"
    "                        position in metres, radio range and module, configuration at\n"
    "                        installation), the air, link rules; see README\n"
    "  --data DIR            the field's directory (default ./vanefield-data): a data\n"
    "                        directory per unit (DIR/unit-NAME), the air log\n"
    "  --field ENDPOINT      the master's radio module, as the controller program's --field:\n"
    "                        pty:PATH, tcp:[HOST:]PORT, mbtcp:[HOST:]PORT or none (default\n"
    "                        pty:DIR/master)\n"
    "  --speed N|max         virtual seconds per wall-clock second (default 1)\n"
    "  --until SECONDS       simulated run length; without it the field runs until SIGINT or\n"
    "                        SIGTERM\n"
    "  --clock WHEN          YYYY-MM-DDTHH:MM:SS (site local time) or host: every unit's\n"
    "                        calendar before it starts; without it each keeps its own\n"
    "  --status SECONDS      a field status line every SECONDS of simulated time\n"
    "  --seed N              the seed of the air's random losses (default 1)\n"
    "  --air-log FILE|none   every frame on the air: when, who sent it, its bytes, who heard\n"
    "                        it, where it collided or was lost (default DIR/air.log)\n"
    "  --trace-units NAMES|all  per-unit traces (trace.csv, world.csv in the unit's directory)\n"
    "                        of the units named (commas; all for every unit)\n"
    "  --trace-every SECONDS the units' trace period (default 1)\n"
    "  --field-trace FILE    every unit's state (mode, faults, angles, position) every\n"
    "                        --field-trace-every SECONDS (default 60): vanectl plot --field\n"
    "  --field-trace-every SECONDS\n"
    "  --gateway-gap SECONDS the quiet an mbtcp: gateway leaves on the channel after an\n"
    "                        answer or a time-out before its next request (default 0.25:\n"
    "                        every unit hears every frame and takes one only after a quiet\n"
    "                        spell, so a request sooner runs into the last answer)\n"
    "  --idle-timeout SECONDS  an mbtcp: client idle that long is closed (default 60; 0 none)\n"
    "  --script FILE         the master's frames on its radio (@T field HEX... [nocrc]\n"
    "                        [expect PATTERN|none]) and the field's world: @T world ACTION\n"
    "                        (every unit), @T unit NAME world ACTION, @T unit NAME power cut\n"
    "                        [SECONDS], @T gust M/S from DEG speed M/S [for SECONDS],\n"
    "                        @T rain on|off\n"
    "  --script-log FILE     the script's sends, replies and actions to FILE, not stdout\n"
    "  --help                show this text\n"
    "\n"
    "Status line (stdout, every --status SECONDS):\n"
    "  [  T s] units N: A tracking, B stopped, C protective, D faulted[, E updating,\n"
    "  F starting, G off, H other] | air U % | F frames, C collided, L receptions lost |\n"
    "  wind W m/s[, rain]\n"
    "  air U %    the share of the time some frame was on the air\n"
    "  collided   frames lost by collision at one module or more\n",
    "./vanefield-data", nullptr};

// Options vanefield reads itself; every other argument goes on to the controller program's parser.
// Times are microseconds: 60000000 is the 60 s field-trace period the help names.
struct FieldOptions {
    std::string layout;
    uint64_t seed = 1;
    std::string air_log;  // empty: DIR/air.log
    std::string trace_units;
    std::string field_trace;
    uint64_t field_trace_every_us = 60000000;
    // Defaults to the master program's own field gap, given in the help as 0.25 s.
    uint64_t gateway_gap_us = master::kFieldGapMicroseconds;
};

// Prints "vanefield: msg" to stderr and exits. The default 2 marks usage and input errors; main
// passes 70 when the exchange or a unit cannot start.
[[noreturn]] void fail(const std::string& msg, int code = 2) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    std::exit(code);
}

// Splits the field's own options off; the rest are the controller program's.
bool field_options(int argc, char** argv, FieldOptions* f, std::vector<char*>* rest,
                   std::string* error) {
    // argv[0] goes first so that rest can be parsed like a full argv.
    rest->push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        bool has_value = false;
        // Only a word starting with "--" is split at its first '=', so "--seed=7" gives arg --seed
        // and value 7, while a value word such as "a=b" stays whole.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        static const std::set<std::string> mine{"--layout",      "--seed",
                                                "--air-log",     "--trace-units",
                                                "--field-trace", "--field-trace-every",
                                                "--gateway-gap"};
        static const std::set<std::string> theirs{"--service", "--ble",  "--radio",
                                                  "--trace",   "--line", "--world-trace"};
        // Controller options that a field sets per unit are refused instead of passed on, with a
        // hint at the field's own way to set them.
        if (theirs.count(arg)) {
            *error = arg + " is the controller program's; a field's units have " +
                     (arg == "--trace" || arg == "--world-trace" ? "--trace-units"
                                                                 : "their layout rows");
            return false;
        }
        // An unknown option, or a value word after one, is passed through unchanged and in order
        // to host::parse_program_options.
        if (!mine.count(arg)) {
            rest->push_back(argv[i]);
            continue;
        }
        // Without =VALUE the next argument is the value and is consumed here, so it is not passed
        // through.
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        // The final else, after the named branches, handles the only remaining member of mine,
        // --field-trace-every.
        if (arg == "--layout") {
            f->layout = value;
        } else if (arg == "--seed") {
            char* end = nullptr;
            errno = 0;
            // Base 0 also accepts 0x-prefixed hex; an empty value, trailing text or overflow is
            // refused.
            const unsigned long long s = std::strtoull(value.c_str(), &end, 0);
            if (value.empty() || *end != '\0' || errno != 0) {
                *error = "--seed takes a whole number, not '" + value + "'";
                return false;
            }
            f->seed = s;
        } else if (arg == "--air-log") {
            if (value.empty()) {
                *error = "--air-log takes a file name or none";
                return false;
            }
            f->air_log = value;
        } else if (arg == "--trace-units") {
            f->trace_units = value;
        } else if (arg == "--gateway-gap") {
            uint64_t us = 0;
            // A literal "0" skips parse_seconds and leaves us at 0, so a gap of zero can be given.
            if (value != "0" && !host::parse_seconds(value, &us)) {
                *error = "--gateway-gap takes seconds, not '" + value + "'";
                return false;
            }
            f->gateway_gap_us = us;
        } else if (arg == "--field-trace") {
            if (value.empty()) {
                *error = "--field-trace needs a file name";
                return false;
            }
            f->field_trace = value;
        } else if (!host::parse_seconds(value, &f->field_trace_every_us)) {
            *error = "--field-trace-every takes a positive number of seconds, not '" + value + "'";
            return false;
        }
    }
    // The null terminator matches argv's; main passes rest.size() - 1 as the count.
    rest->push_back(nullptr);
    return true;
}

// The field's directory: created with its parents, ours alone to write, one field at a time.
void open_field_dir(const std::string& dir) {
    std::string path;
    // Creates each prefix of dir in turn: for a/b/c it makes a, then a/b, then a/b/c. Searching
    // from at + 1 skips a leading '/', so /a/b makes /a and then /a/b.
    for (size_t at = 0; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        path = dir.substr(0, at);
        // A prefix that already exists is accepted; any other mkdir failure stops the program with
        // errno's text.
        if (!path.empty() && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot create " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the place of dir fails the directory
    // test.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("the field's directory " + dir + " is not a directory");
    // The directory must belong to the effective user and give no write permission to group or
    // others.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_uid != geteuid())
        fail("the field's directory " + dir +
             " may be written by others, who could put links in the place of its files: use a "
             "directory only you can write");
    const std::string lock = dir + "/.field-lock";
    // O_NOFOLLOW makes open fail if .field-lock is a symbolic link; the lock file is created when
    // absent.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: a write lock held by another process makes it fail at once. The
    // descriptor is never closed, so the lock lasts until this process exits.
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
        fail("the field's directory " + dir + " is in use by another running field");
}

FILE* open_output(const std::string& path, const char* what) {
    // Mode "w" creates the file or truncates it.
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        fail(std::string("cannot write the ") + what + " " + path + ": " + std::strerror(errno));
    return f;
}

std::string seconds_text(uint64_t us) {
    char b[32];
    // %g keeps the text short: 60000000 prints "60 s" and 250000 prints "0.25 s".
    std::snprintf(b, sizeof b, "%g s", double(us) / 1e6);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    FieldOptions fo;
    std::vector<char*> rest;
    std::string error;
    if (!field_options(argc, argv, &fo, &rest, &error)) {
        std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
        return 2;
    }
    host::ProgramOptions opts;
    // Cleared before parsing, so an empty value afterwards means --field was not given, and the
    // endpoint then defaults to pty:DIR/master.
    opts.field = "";
    // rest ends in a null pointer, which the count leaves out.
    if (!host::parse_program_options(static_cast<int>(rest.size()) - 1, rest.data(), kProgram,
                                     &opts, &error, kVanefieldProgram)) {
        if (error.empty()) {  // --help: and the world's actions, from its table
            std::printf("\nWorld actions (a script's ACTION, for every unit or for one):\n%s",
                        sim::world_actions_help().c_str());
            return 0;
        }
        std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
        return 2;
    }
    if (fo.layout.empty()) fail("--layout FILE is needed (see --help)");
    // Static storage keeps the layout at one address for the whole run; that address goes into the
    // script world, the medium plan and every unit plan.
    static field::Layout layout;
    if (!field::load_layout(fo.layout, &layout, &error)) fail(error);
    // --seed replaces the air seed after loading; the layout's air row has no key for it.
    layout.air.seed = fo.seed;
    const std::string dir = opts.data_dir;
    // The directory is created, checked and locked before any file is written in it.
    open_field_dir(dir);
    const size_t n = layout.units.size();
    std::set<std::string> traced;
    if (!fo.trace_units.empty() && fo.trace_units != "all") {
        // p runs up to the size inclusive, so a trailing comma yields an empty last name; that,
        // like an empty name between two commas, matches no unit and fails.
        for (size_t p = 0; p <= fo.trace_units.size();) {
            const size_t comma = std::min(fo.trace_units.find(',', p), fo.trace_units.size());
            const std::string name = fo.trace_units.substr(p, comma - p);
            // <= 0 refuses both -1, no such station, and 0, the master, which is not a unit and
            // has no unit plan to trace.
            if (field::find_station(layout, name) <= 0)
                fail("--trace-units: no unit named '" + name + "' in the layout");
            traced.insert(name);
            p = comma + 1;
        }
    }

    static field::Exchange exchange;
    std::string why;
    // The exchange is sized by the unit count and given the air's module latency; failure exits
    // with 70.
    if (!exchange.create(static_cast<uint32_t>(n), layout.air.latency_us, &why)) fail(why, 70);

    // The master's radio and the script, before the units start: a script that does not read
    // stops the field before anything runs.
    const std::string endpoint = opts.field.empty() ? "pty:" + dir + "/master" : opts.field;
    // The gap is set before the links open, so it is in place when the field link starts.
    host::set_gateway_quiet(fo.gateway_gap_us);
    // One serial link named field, from --field, passed field::master_to_radio; the script, if
    // any, is read here against the field's own world, and any error stops the run before a unit
    // starts.
    if (!host::serial_links_open({{"field", "--field", endpoint, field::master_to_radio}},
                                 opts.script_path, opts.script_log_path, &error,
                                 &field::field_script_world(layout)))
        fail(error);
    // One entry per unit, indexed like layout.units; entry i goes to unit i below.
    const auto actions = field::unit_actions(n);

    field::MediumPlan plan;
    plan.layout = &layout;
    plan.exchange = &exchange;
    plan.until_us = opts.until_us;
    plan.speed = opts.speed;
    plan.status_every_us = opts.status_every_us;
    plan.field_trace_every_us = fo.field_trace_every_us;
    plan.program = kProgram;
    // Units start one by one in layout order; board i is the unit's position in layout.units,
    // which is station i + 1 in layout_stations.
    std::vector<field::UnitPlan> units(n);
    for (size_t i = 0; i < n; ++i) {
        field::UnitPlan& u = units[i];
        const field::UnitRow& row = layout.units[i];
        u.board = static_cast<uint32_t>(i);
        u.row = &row;
        u.layout = &layout;
        // Names are unique after loading, so each unit gets its own directory, such as unit-5, or
        // unit-5#2 for a second unit of address 5.
        u.data_dir = dir + "/unit-" + row.name;
        u.clock = opts.clock;
        u.actions = actions[i];
        u.until_us = opts.until_us;
        u.program = std::string(kProgram) + ": unit " + row.name;
        // Units print no status lines of their own; the field's status comes from the medium's
        // plan.
        u.report.status_every_us = 0;
        u.report.trace_every_us = opts.trace_every_us;
        // Only traced units get trace files, both inside the unit's own data directory.
        if (fo.trace_units == "all" || traced.count(row.name)) {
            u.report.trace_path = u.data_dir + "/trace.csv";
            u.report.world_trace_path = u.data_dir + "/world.csv";
        }
        // A negative pid means the unit did not start; units already running are stopped through
        // the exchange before the program exits with 70.
        const pid_t pid = field::start_unit(u, &exchange, &error);
        if (pid < 0) {
            exchange.stop_all();
            fail(error, 70);
        }
        plan.units.push_back(pid);
    }
    // On failure every unit and the master's link are shut down before the program exits.
    if (!field::units_ready(plan)) {
        exchange.stop_all();
        host::serial_links_close();
        fail("a unit could not start (said above); the field does not run");
    }
    // Opened once the units run apart: none of them holds these files' buffers.
    FILE* air_log = nullptr;
    const std::string air_path = fo.air_log.empty() ? dir + "/air.log" : fo.air_log;
    // --air-log none leaves air_log null, so the plan gets no air log.
    if (air_path != "none") air_log = open_output(air_path, "air log");
    plan.air_log = air_log;
    // The field trace file is opened only when --field-trace was given.
    if (!fo.field_trace.empty()) plan.field_trace = open_output(fo.field_trace, "field trace");

    std::vector<host::BannerItem> items;
    char real[PATH_MAX];
    items.push_back({"layout", fo.layout + " (" + std::to_string(n) + " units)"});
    // realpath shows the absolute directory; if it fails, the path is shown as given.
    items.push_back({"field", std::string(realpath(dir.c_str(), real) ? real : dir.c_str()) +
                                  " (each unit's data in unit-NAME)"});
    items.push_back({"calendar", opts.clock.kind == host::ClockChoice::kNone
                                     ? "each unit's own, as its battery kept it"
                                     : "every unit's set by --clock"});
    // Each open serial link adds a master line; the link's name is not shown.
    for (const auto& [name, what] : host::serial_link_descriptions())
        items.push_back({"master", what + "; the master's radio on the field's channel"});
    char air[256];
    // Latency is shown in milliseconds and loss in percent: latency_us 12500 and loss 0.02 print
    // 12.5 ms and 2 %.
    std::snprintf(air, sizeof air, "%u bit/s, module latency %g ms, loss %g %%, seed %llu; log %s",
                  layout.air.bit_rate, double(layout.air.latency_us) / 1000.0,
                  layout.air.loss * 100.0, static_cast<unsigned long long>(fo.seed),
                  air_path.c_str());
    items.push_back({"air", air});
    items.push_back({"pace", host::describe_pace(opts.speed, opts.until_us)});
    if (opts.status_every_us)
        items.push_back({"status", "a line every " + seconds_text(opts.status_every_us) +
                                       " of simulated time on stdout (legend: --help)"});
    if (!opts.script_path.empty())
        items.push_back({"script", opts.script_path + ", its log to " +
                                       (opts.script_log_path.empty() ? std::string("stdout")
                                                                     : opts.script_log_path)});
    host::print_banner(kProgram,
                       "a field of " + std::to_string(n) +
                           " heliostat controllers (main configuration) on one radio channel",
                       items);

    // run_medium drives the field until --until or a signal; its code then passes through
    // script_outcome, whose return becomes the exit code.
    int code = field::run_medium(plan);
    code = host::script_outcome(kProgram, code);
    host::serial_links_close();
    // The output files are closed only after the run, once the medium no longer writes them.
    if (air_log) std::fclose(air_log);
    if (plan.field_trace) std::fclose(plan.field_trace);
    // The air summary goes to stderr last, after the links and files are closed.
    std::fprintf(stderr, "%s: %s\n", kProgram, field::air_summary().c_str());
    return code;
}
