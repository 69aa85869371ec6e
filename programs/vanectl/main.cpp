// vanectl: the field master on the command line. Reads and writes the controller's registers
// by name with their encodings done, shows its status and event log. This file only wires the
// command line: each command lives in a file of its own (commands.h, field_commands.h), and what
// the numbers mean and how the line is spoken in the libraries beside it.
#include <CLI/CLI.hpp>

#include <iostream>

#include "programs/vanectl/commands.h"

using namespace vanectl;

// Builds the whole command tree with CLI11, parses once, then runs exactly one command chosen by
// which subcommand was parsed; that command's return value is the process's exit code. The option
// variables are locals of main because CLI11 writes into them by reference during parse, so they
// must outlive it.
int main(int argc, char** argv) {
    CLI::App app{
        "vanectl: field master for the heliostat controller (Modbus RTU, or Modbus TCP through a "
        "gateway)",
        "vanectl"};
    // The exit-code table goes into the footer here and on every subcommand, so --help at any
    // level lists it.
    app.footer(kExitCodes);
    // One subcommand is demanded, so a bare invocation fails in parse and ends in the ParseError
    // branch below with kUsage.
    app.require_subcommand(1);
    // The Session collects the link options and --via that every command talking to a controller
    // receives; the options below write straight into it.
    Session s;
    // --port is not marked required because registers and plot need no controller; its absence is
    // checked only after parsing, once those two have had their turn.
    app.add_option("--port,-p", s.options.port,
                   "serial device (e.g. /dev/ttyUSB0, the twin's pseudo-terminal); "
                   "tcp:HOST:PORT, a TCP port that carries raw RTU frames (solvane's tcp: "
                   "endpoint, a transparent serial server); or mbtcp:HOST:PORT, a Modbus TCP "
                   "gateway (solvane's mbtcp: endpoint, the RTU-to-TCP gateways of a plant), "
                   "--addr being the unit id");
    // The same 1 to 254 bound is applied to --via below, so both the target and the relay are
    // valid addresses.
    app.add_option("--addr,-a", s.options.address, "controller address (1 to 254)")
        ->check(CLI::Range(1, 254))
        ->capture_default_str();
    app.add_option("--baud,-b", s.options.baud, "baud rate of a serial port")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // The option handle is kept so that after parsing count() can tell whether the user gave
    // --timeout; only then does an mbtcp: port keep the user's value instead of kGatewayTimeout.
    auto* timeout_opt = app.add_option("--timeout,-t", s.options.timeout,
                                       "seconds to wait for each answer (3 through an mbtcp: "
                                       "gateway, which itself waits for the controller)")
                            ->check(CLI::Range(0.01, 60.0))
                            ->capture_default_str();
    // Kept for the same reason: run_field_command is told whether --retries was given explicitly.
    auto* retries_opt = app.add_option("--retries,-r", s.options.retries, "attempts per request")
                            ->check(CLI::Range(1, 20))
                            ->capture_default_str();
    app.add_option("--via", s.via,
                   "reach --addr through the relay of this controller on the field link: reads "
                   "by its list form, writes sent on (and read back through it)")
        ->check(CLI::Range(1, 254));
    // The field subcommands are registered on the same app; the returned handle is what
    // run_field_command inspects after parsing to see whether one of them was chosen.
    FieldCommands* field = add_field_commands(app, kExitCodes);

    auto* registers = app.add_subcommand(
        "registers", "list the register map: names, numbers, access, encodings, units");
    // Each subcommand's arguments live in locals declared next to it; defaults set here are what
    // capture_default_str prints in help.
    std::string filter;
    bool markdown = false;
    registers->add_option("FILTER", filter, "show only names containing this");
    registers->add_flag("--markdown", markdown, "as a Markdown table (the README's map)");
    registers->footer(kExitCodes);

    auto* get = app.add_subcommand("get", "read registers by name or number, decoded");
    std::vector<std::string> get_names;
    bool raw = false;
    // required() makes get without any name a parse error rather than a read of nothing.
    get->add_option("NAME|REG", get_names, "register names or numbers")->required();
    get->add_flag("--raw", raw, "show the wire words too");
    get->footer(kExitCodes);

    auto* set = app.add_subcommand(
        "set",
        "write a register by name or number; the value in its unit (floats, tenths, "
        "HIGH:LOW byte pairs are encoded for you); protected registers are written "
        "with the privileged code. Read back to confirm the controller took it.");
    // Name and value stay text here; resolving the register and encoding the value are left to
    // cmd_set.
    std::string set_name, set_value;
    set->add_option("NAME|REG", set_name, "register name or number")->required();
    set->add_option("VALUE", set_value, "value")->required();
    set->footer(kExitCodes);

    auto* status = app.add_subcommand("status", "mode, time, sun, axes, warnings, power, versions");
    // The 0.1 to 3600 check applies only when --watch is given, so the 0 set here reaches
    // cmd_status whenever the flag is absent.
    double watch = 0;
    status->add_option("--watch,-w", watch, "refresh every SECONDS until interrupted")
        ->check(CLI::Range(0.1, 3600.0));
    status->footer(kExitCodes);

    auto* mode = app.add_subcommand("mode", "show or set the work mode");
    std::string mode_arg;
    mode->add_option("NAME|CODE", mode_arg, mode_help());
    mode->footer(kExitCodes);

    auto* time = app.add_subcommand("time", "set the controller's clock (local time of the site)");
    std::string time_arg;
    time->add_option("sync|DATETIME", time_arg,
                     "sync: this computer's UTC clock plus the controller's time zone (register "
                     "49), as solvane --clock host; or YYYY-MM-DDTHH:MM:SS, the site's local time")
        ->required();
    time->footer(kExitCodes);

    auto* site = app.add_subcommand(
        "site",
        "show the site, or set it: latitude, longitude and time zone; says what the controller "
        "kept, which holds across a restart (the main configuration keeps its plant's place and "
        "takes only the time zone)");
    // All three are optional strings, so cmd_site receives empty strings for those not given and
    // does its own parsing and range checks.
    std::string lat, lon, tz;
    site->add_option("LAT", lat, "latitude in degrees, north positive (-90 to 90)");
    site->add_option("LON", lon, "longitude in degrees, east positive (-180 to 180)");
    site->add_option("TZ", tz, "time zone in hours east of UTC (-12 to 12)");
    site->footer(kExitCodes);

    auto* log = app.add_subcommand("log", "read the event log, newest first");
    // No range checks are put on FROM and COUNT here; cmd_log gets whatever integers were given.
    int from = 1, count = 20;
    bool csv = false, json = false;
    log->add_option("FROM", from, "first record number (1 is the newest)")->capture_default_str();
    log->add_option("COUNT", count, "how many records")->capture_default_str();
    log->add_flag("--csv", csv, "comma-separated values");
    log->add_flag("--json", json, "a JSON array");
    log->footer(kExitCodes);

    auto* relay = app.add_subcommand(
        "relay",
        "ask the controller at --addr to poll other controllers over its radio and "
        "pass their answers back (the field link only); prints one line per target: "
        "its address and the register values");
    std::string relay_targets;
    // The limits named in the help texts (at most 50 targets, 1 to 120 registers) are not enforced
    // by the parser; the values go to cmd_relay as given.
    int relay_start = 0, relay_count = 1;
    relay->add_option("TARGETS", relay_targets, "addresses, e.g. 7,9,12-15 (at most 50)")
        ->required();
    relay->add_option("START", relay_start, "first register")->required();
    relay->add_option("COUNT", relay_count, "number of registers (1 to 120)")->required();
    relay->footer(kExitCodes);

    auto* update = app.add_subcommand(
        "update",
        "send a firmware image: start, wait for the erase, packets, missing list, resends, end; "
        "a progress bar with the rate and the time left goes to stderr. After a lost link, the "
        "same command with --resume sends only what the controller still lacks (within about "
        "half an hour, before the controller gives the transfer up)");
    // UpdateArgs starts with its own defaults, which the capture_default_str calls below show in
    // help.
    UpdateArgs ua;
    update->add_option("IMAGE", ua.image, "the image file (padded with 0xFF to whole packets)")
        ->required();
    update
        ->add_option("--type", ua.type,
                     "device type of the image (default: the controller's own; 26: the device "
                     "on its data line)")
        ->check(CLI::Range(0, 0xFFFF));
    update->add_flag("--resume", ua.resume, "go on with an interrupted transfer of this image");
    update
        ->add_option("--erase-timeout", ua.erase_timeout,
                     "seconds to wait for the staging flash's erase")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    update
        ->add_option("--restart-timeout", ua.restart_timeout,
                     "seconds to wait after the end for the controller's restart into the image "
                     "(seen as a start-up record in its log)")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    update
        ->add_option("--gap", ua.gap,
                     "seconds between a reply and the next request (the controller hears its "
                     "own reply on the line and needs a quiet spell after it)")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    update->add_option("--state-file", ua.state_file,
                       "where the resume record is kept (default "
                       "$XDG_STATE_HOME/vanectl/update-PORT-ADDR)");
    // excludes makes --all together with --resume a parse error, since a roll-out to many units is
    // not resumed from a state file.
    update
        ->add_option("--all", ua.all.units,
                     "roll the image out to these controllers (e.g. 1-100): all start and erase "
                     "at once, the packets go once by broadcast, then each controller's missing "
                     "list and its resends, each one's end and its restart; one that fails is "
                     "reported and the others go on")
        ->excludes("--resume");
    update
        ->add_option("--broadcast-gap", ua.all.broadcast_gap,
                     "with --all: seconds between two broadcast packets (their time on the air "
                     "and the controllers' quiet spell before taking one)")
        ->check(CLI::Range(0.0, 60.0))
        ->capture_default_str();
    update
        ->add_option("--passes", ua.all.passes,
                     "with --all: passes over the controllers that failed the one before")
        ->check(CLI::Range(1, 10))
        ->capture_default_str();
    // Test hooks: a packet lost on the way, and a link lost after some packets.
    update->add_option("--drop-packet", ua.drop)->group("")->check(CLI::Range(0, 1499));
    update->add_option("--stop-after", ua.stop_after)->group("")->check(CLI::Range(0, 1500));
    update->footer(kExitCodes);

    auto* plot = app.add_subcommand(
        "plot",
        "draw a day from the program's --trace (and --world-trace) CSV with gnuplot: the "
        "elevation and the azimuth with their targets, measured and true angles and their "
        "faults marked; the tracking error against the dead band; the sun's elevation; the work "
        "mode as bands");
    PlotArgs pa;
    plot->add_option("TRACE", pa.trace, "trace CSV of solvane --trace")->required();
    plot->add_option("--world", pa.world, "world trace CSV of solvane --world-trace");
    plot->add_option("-o,--output", pa.output, "PNG file to write")->required();
    plot->add_option("--title", pa.title,
                     "title of the picture (default: the trace's file name and date)");
    plot->add_option("--dead-band", pa.dead_band,
                     "the axes' dead band marked on the error panel, degrees (the tracking "
                     "accuracy, register 51)")
        ->check(CLI::Range(0.01, 10.0))
        ->capture_default_str();
    plot->add_flag("--field", pa.field,
                   "TRACE is a field trace (vanefield --field-trace): draw the field, each unit "
                   "where it stands coloured by its state");
    plot->add_option("--at", pa.at,
                     "with --field: the units as they stood at this simulated second (default: "
                     "the trace's last)")
        ->check(CLI::NonNegativeNumber);
    plot->footer(kExitCodes);

    // Help requests leave through app.exit, which prints the help; every other parse error prints
    // one line to stderr and returns kUsage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "vanectl: " << e.what() << " (see vanectl --help)\n";
        return kUsage;
    }
    // These two work on files and the register map only, so they run before --port is demanded.
    if (*registers) return cmd_registers(filter, markdown);
    if (*plot) return cmd_plot(pa);
    // Every command from here on talks to a controller, so a missing --port stops them all.
    if (s.options.port.empty()) return usage("--port is required (see vanectl --help)");
    // Example: --port mbtcp:HOST:502 without -t gives kModbusTcp and a count of 0, so the timeout
    // becomes 3.0 s; with -t 1 the user's 1 s stands. This runs before the field commands so they
    // see the adjusted value too.
    if (port_kind(s.options.port) == PortKind::kModbusTcp && timeout_opt->count() == 0)
        s.options.timeout = kGatewayTimeout;
    // run_field_command returns true when one of the field subcommands was parsed and has run,
    // leaving its exit code in code; false falls through to the commands below.
    if (int code = 0; run_field_command(field, s.options, retries_opt->count() > 0, &code))
        return code;
    if (*get) return cmd_get(s, get_names, raw);
    if (*set) return cmd_set(s, set_name, set_value);
    if (*status) return cmd_status(s, watch);
    if (*mode) return cmd_mode(s, mode_arg);
    if (*time) return cmd_time(s, time_arg);
    if (*site) return cmd_site(s, lat, lon, tz);
    if (*log) return cmd_log(s, from, count, csv, json);
    if (*relay) return cmd_relay(s, relay_targets, relay_start, relay_count);
    if (*update) return cmd_update(s, ua);
    // Reached only when no branch above matched the parsed subcommand.
    return kUsage;
}
