/*
 * Adds the `scan` and `field status` subcommands to a CLI11 app, runs whichever one the parsed
 * command line chose, and carries out `update --all`. add_field_commands is called once while the
 * command line is built and returns the options it fills. After parsing, run_field_command checks
 * which subcommand fired, loads the field's record, opens one link and either scans or reads and
 * tabulates the units, then saves the record. rollout_command is separate: it turns its arguments
 * into a RolloutPlan, finds the device type if none was given, runs the roll-out and prints a
 * result per unit.
 */
#include "programs/vanectl/field_commands.h"

#include <cstdio>
#include <iostream>

#include "programs/master/wire.h"
#include "programs/vanectl/field.h"
#include "programs/vanectl/rollout.h"

namespace vanectl {

// Holds the CLI11 subcommand handles and the option values they write into. `--record` and `--gap`
// are registered on both subcommands but share one field each, so whichever subcommand ran sets
// them.
struct FieldCommands {
    CLI::App* scan = nullptr;
    std::string scan_addresses = "1-254";
    CLI::App* field = nullptr;
    CLI::App* status = nullptr;
    std::string status_addresses;
    std::vector<int> relays;
    bool csv = false;
    std::string record;
    // Both subcommands start from the master's field gap unless `--gap` is given; the value is
    // checked to lie within 0 to 10 seconds.
    double gap = master::kFieldGapSeconds;
};

FieldCommands* add_field_commands(CLI::App& app, const char* exit_codes) {
    // One command line per run: the options live as long as the program.
    static FieldCommands commands;
    // The pointer refers to the function's static object, so it stays valid after the return for
    // run_field_command to use once parsing is done.
    FieldCommands* fc = &commands;
    fc->scan = app.add_subcommand(
        "scan",
        "ask every address for its device type and mode (one attempt each, unless --retries "
        "is given) and list the controllers that answer; the field's record keeps them for "
        "`field status`");
    fc->scan->add_option("ADDRESSES", fc->scan_addresses, "addresses to ask, e.g. 1-60,70")
        ->capture_default_str();
    fc->scan->add_option("--record", fc->record,
                         "the field's record (default $XDG_STATE_HOME/vanectl/field-PORT)");
    fc->scan
        ->add_option("--gap", fc->gap,
                     "seconds of quiet air the master leaves after each answer before its "
                     "next request (every unit hears every frame, and takes one only after a "
                     "quiet spell)")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    fc->scan->footer(exit_codes);
    fc->field = app.add_subcommand("field", "the whole field");
    // `field` on its own is rejected by the parser: exactly one of its subcommands, here only
    // `status`, must follow.
    fc->field->require_subcommand(1);
    fc->status = fc->field->add_subcommand(
        "status",
        "a table of every unit: mode, targets and angles, faults, when it was last heard. A unit "
        "that does not answer is asked for through the relay that reached it last time and "
        "through each --via relay (the relay's list form, 50 units a command)");
    fc->status->add_option("ADDRESSES", fc->status_addresses,
                           "units, e.g. 1-50 (default: those the field's record knows)");
    fc->status
        ->add_option("--via", fc->relays,
                     "a unit to relay through for the units that do not answer "
                     "(repeatable)")
        ->check(CLI::Range(1, 254));
    fc->status->add_flag("--csv", fc->csv, "comma-separated values");
    fc->status->add_option("--record", fc->record,
                           "the field's record (default $XDG_STATE_HOME/vanectl/field-PORT)");
    fc->status->add_option("--gap", fc->gap, "as for scan")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    fc->status->footer(exit_codes);
    return fc;
}

bool run_field_command(FieldCommands* fc, const LinkOptions& options, bool retries_given,
                       int* code) {
    // A CLI11 subcommand tests true only when it appeared on the command line; if neither did,
    // false tells the caller to look for other commands.
    if (!*fc->scan && !*fc->field) return false;
    // The record is loaded before the addresses are worked out, because `field status` with no
    // addresses takes its list from it.
    const std::string record_path = fc->record.empty() ? default_field_file(options) : fc->record;
    FieldRecord record;
    record.load(record_path);
    auto fail = [&](const std::string& why, int c) {
        std::cerr << "vanectl: " << why << "\n";
        *code = c;
        return true;
    };
    std::vector<uint8_t> addresses;
    LinkOptions o = options;
    if (*fc->scan) {
        if (!master::parse_addresses(fc->scan_addresses, &addresses))
            return fail(
                "scan: '" + fc->scan_addresses + "' is not a list of addresses like 1-60,70", 2);
        // Unless `--retries` was given, a scan asks each address only once. With a 0.5 s timeout,
        // a full 1-254 scan where nothing answers then waits about 127 s, rather than that many
        // times the retry count.
        if (!retries_given) o.retries = 1;
    } else {
        if (fc->status_addresses.empty()) {
            // record.units is a std::map, so the units known from earlier runs come out in
            // ascending address order.
            for (const auto& [a, u] : record.units) addresses.push_back(a);
            if (addresses.empty())
                return fail("field status: no units known on " + options.port +
                                " yet: give their addresses, or scan first",
                            2);
        } else if (!master::parse_addresses(fc->status_addresses, &addresses)) {
            return fail(
                "field status: '" + fc->status_addresses + "' is not a list of addresses like 1-50",
                2);
        }
    }
    // The gap is set only after the addresses have passed, so a bad list fails with code 2 before
    // any port is opened.
    o.gap = fc->gap;
    std::string error;
    auto link = Link::open(o, &error);
    if (!link) return fail(error, 1);
    *code = 0;
    if (*fc->scan) {
        const std::time_t now = std::time(nullptr);
        // Only addresses that answered are written, each stamped with this run's time and as heard
        // directly; units that stay silent keep their earlier entries.
        for (uint8_t a : field_scan(*link, addresses, false)) record.units[a] = {now, 0};
    } else {
        std::vector<uint8_t> relays;
        for (int r : fc->relays) relays.push_back(static_cast<uint8_t>(r));
        // The record is passed by pointer, so whatever field_read notes in it is what gets saved
        // below.
        const auto readings = field_read(*link, addresses, relays, &record);
        std::fputs(field_table(readings, record, fc->csv).c_str(), stdout);
        // The table is printed in full either way, but any unit that did not answer makes the exit
        // code 1.
        for (const UnitReading& u : readings)
            if (!u.answered) *code = 1;
    }
    // The record is saved after either command; a failed write only warns and leaves the exit code
    // as it was.
    if (!record.save(record_path))
        std::cerr << "vanectl: cannot write the field's record " << record_path << "\n";
    return true;
}

// Bad unit lists and images exit with 2 before the link is opened; a link that will not open, no
// device type, or any unit that fails exits with 1.
int rollout_command(const LinkOptions& options, const RolloutArgs& args) {
    std::vector<uint8_t> units;
    if (!master::parse_addresses(args.units, &units)) {
        std::cerr << "vanectl: update --all: '" << args.units
                  << "' is not a list of addresses like 1-100\n";
        return 2;
    }
    RolloutPlan plan;
    plan.units = units;
    plan.broadcast_gap = args.broadcast_gap;
    plan.passes = args.passes;
    plan.update.erase_timeout = args.erase_timeout;
    plan.update.restart_timeout = args.restart_timeout;
    plan.update.gap = args.gap;
    std::string error;
    // With no `--type`, load_image is handed 0, since the device type is learnt only later from
    // the controllers.
    if (!load_image(args.image, args.type < 0 ? 0 : static_cast<uint16_t>(args.type),
                    &plan.update.image, &error)) {
        std::cerr << "vanectl: " << error << "\n";
        return 2;
    }
    LinkOptions o = options;
    // The gap is taken from the roll-out's arguments, so the type probe below keeps the same quiet
    // spells as the roll-out itself.
    o.gap = args.gap;  // the type's look too: it goes out on the field
    auto link = Link::open(o, &error);
    if (!link) {
        std::cerr << "vanectl: " << error << "\n";
        return 1;
    }
    if (args.type >= 0) {
        plan.update.type = static_cast<uint16_t>(args.type);
    } else {
        // The controllers' own type: the first one that answers says it.
        bool found = false;
        for (uint8_t a : units) {
            link->set_address(a);
            std::vector<uint16_t> w;
            // Register 5, one word, is read from each unit in turn; the first unit that answers
            // decides the type for all of them.
            if (link->read(5, 1, &w)) {
                plan.update.type = w[0];
                found = true;
                break;
            }
        }
        if (!found) {
            std::cerr << "vanectl: update --all: no controller answers for its device type\n";
            return 1;
        }
    }
    // run_rollout writes its progress to stderr, while the table below goes to stdout.
    const RolloutResult r = run_rollout(*link, plan, stderr);
    size_t ok = 0;
    std::printf("%5s  %-9s %4s %7s  %s\n", "UNIT", "RESULT", "PASS", "RESENT", "");
    for (const UnitOutcome& u : r.units) {
        ok += u.ok;
        if (u.ok)
            std::printf("%5u  %-9s %4d %7u  restarted %.1f s after its end%s%s\n", u.address,
                        "installed", u.pass, u.resent, u.restart_seconds,
                        u.error.empty() ? "" : "; ", u.error.c_str());
        else
            std::printf("%5u  %-9s %4s %7s  %s\n", u.address, "FAILED", "-", "-", u.error.c_str());
    }
    // The packet count is the image size divided by kPacketBytes, and the second figure is the
    // broadcasts beyond one per packet. For example, a 100-packet image that took 130 broadcasts
    // prints 100 packets, 30 of them again.
    std::printf(
        "update --all: %zu of %zu controllers took the image in %.1f s (%u packets broadcast, "
        "%u of them again in later passes)\n",
        ok, r.units.size(), r.seconds, unsigned(plan.update.image.size() / kPacketBytes),
        unsigned(r.broadcasts - plan.update.image.size() / kPacketBytes));
    if (ok < r.units.size()) {
        std::vector<uint8_t> failed;
        for (const UnitOutcome& u : r.units)
            if (!u.ok) failed.push_back(u.address);
        // The failed units go back into address_ranges, so the printed line is a command that
        // repeats the roll-out for just those units.
        std::printf("the others again: vanectl update --all %s %s\n",
                    master::address_ranges(failed).c_str(), args.image.c_str());
        return 1;
    }
    return 0;
}

}  // namespace vanectl
