/*
 * Runs the update command. When units are listed, everything is handed to rollout_command.
 * Otherwise it builds an UpdatePlan from the arguments, loads the image and, when resuming, takes
 * the type from the recorded interrupted transfer. It then reads the controller's type and build
 * and refuses builds that stage no image. run_update does the transfer and calls progress and
 * note, which write to stderr in place on a terminal or as sparse lines into a file or pipe. The
 * summary goes to stdout with the hashes of both the file and the padded image.
 */
#include "programs/vanectl/commands.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "programs/solvane/sha256.h"
#include "programs/vanectl/records.h"
#include "programs/vanectl/update.h"

namespace vanectl {

namespace {

// Hashes only the first n bytes, so one padded buffer yields both the hash of the file and the
// hash of the padded image.
std::string sha256_of(const std::vector<uint8_t>& bytes, size_t n) {
    return host::sha256_hex(bytes.data(), n);
}

}  // namespace

int cmd_update(Session& s, const UpdateArgs& a) {
    if (!a.all.units.empty()) {
        // The rollout gets this command's image, type, timeouts and gap on top of its own
        // arguments.
        RolloutArgs r = a.all;
        r.image = a.image;
        r.type = a.type;
        r.erase_timeout = a.erase_timeout;
        r.restart_timeout = a.restart_timeout;
        r.gap = a.gap;
        return rollout_command(s.options, r);
    }
    UpdatePlan plan;
    plan.resume = a.resume;
    plan.erase_timeout = a.erase_timeout;
    plan.restart_timeout = a.restart_timeout;
    plan.gap = a.gap;
    plan.state_file = a.state_file.empty() ? default_state_file(s.options) : a.state_file;
    for (int p : a.drop) plan.drop.insert(static_cast<uint16_t>(p));
    plan.stop_after = static_cast<uint32_t>(a.stop_after);
    // The size check needs the type; the file check comes first so a typo is named at once.
    std::string err;
    // A negative type means none was given, and load_image is passed 0 in its place.
    if (!load_image(a.image, a.type < 0 ? 0 : static_cast<uint16_t>(a.type), &plan.image, &err,
                    &plan.file_bytes))
        return usage(err);
    if (a.resume) {
        uint16_t type = 0;
        if (!resume_record(plan.state_file, s.options, plan.image, &type))
            return usage("update: no interrupted transfer of " + a.image + " to controller " +
                         std::to_string(s.options.address) + " on " + s.options.port +
                         " is recorded; start it without --resume");
        // A type given on the command line must match the interrupted transfer's type, which is
        // the one used either way.
        if (a.type >= 0 && a.type != type)
            return usage("update: the interrupted transfer was of type " + std::to_string(type));
        plan.type = type;
    }
    if (!s.open()) return refused(s.error);
    // What the controller runs: its type (the default image type) and its build, which says
    // whether it stages images at all and how long its erase takes.
    std::vector<uint16_t> id, versions;
    if (!s.link->read(5, 1, &id) || !s.link->read(86, 2, &versions))
        return refused("update: the controller: " + s.link->error());
    const Build build = build_of(id[0], versions[1]);
    // Without --resume and with no type given, the controller's own type from register 5 is used.
    if (!a.resume) plan.type = a.type < 0 ? id[0] : static_cast<uint16_t>(a.type);
    if (plan.type != kOrreryType && (build == Build::kTube || build == Build::kCommunication))
        return refused(std::string("update: this controller runs the ") + build_name(build) +
                       ", which stages no image");
    plan.expected_erase = expected_erase_seconds(id[0], versions[1]);
    const bool tty = isatty(STDERR_FILENO);
    int last_tenth = -1;
    double last_wait_line = -1;
    bool restart_shown = false;
    auto progress = [&](const UpdateProgress& p) {
        const std::string line = progress_line(p);
        const bool waiting =
            p.phase == UpdateProgress::Phase::kErase || p.phase == UpdateProgress::Phase::kRestart;
        if (tty) {  // in place; the erase line is padded over by the bar
            if (p.phase == UpdateProgress::Phase::kRestart && !restart_shown)
                std::fprintf(stderr, "\n");  // the bar's last state stays on screen
            restart_shown = restart_shown || p.phase == UpdateProgress::Phase::kRestart;
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
        } else if (waiting) {
            // Into a file or a pipe: a line at the start of each wait and every 15 s of it.
            const bool first =
                p.phase == UpdateProgress::Phase::kRestart ? !restart_shown : last_wait_line < 0;
            if (p.phase == UpdateProgress::Phase::kRestart && first) last_wait_line = -1;
            if (first || p.seconds >= last_wait_line + 15) {
                std::fprintf(stderr, "%s\n", line.c_str());
                last_wait_line = first ? 0 : p.seconds - std::fmod(p.seconds, 15.0);
            }
            restart_shown = restart_shown || p.phase == UpdateProgress::Phase::kRestart;
        } else {  // a line every tenth of the way
            // For example, 37 of 100 packets gives tenth 3, printed once when it is first reached;
            // a zero total counts as finished.
            const int tenth = p.total ? static_cast<int>(10.0 * p.done / p.total) : 10;
            if (tenth != last_tenth) std::fprintf(stderr, "%s\n", line.c_str());
            last_tenth = tenth;
        }
        std::fflush(stderr);
    };
    auto note = [&](const std::string& text) {
        // On a terminal a note first clears any partly drawn progress line, then takes a whole
        // line of its own.
        std::fprintf(stderr, tty ? "\r\033[K%s\n" : "%s\n", text.c_str());
        std::fflush(stderr);
    };
    const UpdateResult r = run_update(*s.link, plan, progress, note);
    if (tty) std::fprintf(stderr, "\n");
    if (!r.ok) {
        if (r.usage_error) return usage(r.error);
        // Resume is suggested only once packets went out or an erase took time; a failure before
        // that is reported plainly.
        if (r.sent || r.erase_seconds > 0)
            return refused(r.error + " (vanectl update " + a.image +
                           " --resume goes on where it stopped)");
        return refused(r.error);
    }
    // Bytes per second over the packets sent in this run, printed below divided by 1024, and zero
    // when no time was measured.
    const double rate = r.packet_seconds > 0 ? r.sent * kPacketBytes / r.packet_seconds : 0;
    char erase[48] = "resumed, no erase";
    if (!a.resume) std::snprintf(erase, sizeof erase, "erase %.1f s", r.erase_seconds);
    char outcome[200] = "Forwarded to the device on the data line.";
    // The orrery type keeps the default text. For other types, the text depends on whether the
    // controller's start-up record showed a restart.
    if (plan.type != kOrreryType && r.restarted)
        std::snprintf(outcome, sizeof outcome,
                      "The controller restarted %.1f s after the end (its start-up record); its "
                      "boot loader installs the image when the image's check passes.",
                      r.restart_seconds);
    else if (plan.type != kOrreryType)
        std::snprintf(outcome, sizeof outcome,
                      "The end was echoed; the controller's log could not be read, so its "
                      "restart is not confirmed.");
    std::printf(
        "update: %u packets of type %u in place; %u sent in %.1f s (%.2f KB/s), %u resent from "
        "the missing list; %s. %s\n",
        r.packets, plan.type, r.sent, r.packet_seconds, rate / 1024, r.resent, erase, outcome);
    std::printf("  file     %s: %zu bytes, SHA-256 %s (the file as sent)\n", a.image.c_str(),
                plan.file_bytes, sha256_of(plan.image, plan.file_bytes).c_str());
    std::printf(
        "  padded   %zu bytes (0xFF to whole packets), SHA-256 %s (what the boot loader checks "
        "and names)\n",
        plan.image.size(), sha256_of(plan.image, plan.image.size()).c_str());
    return kDone;
}

}  // namespace vanectl
