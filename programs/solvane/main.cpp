// The hosted controller program: the firmware image on the virtual-time machine, wired to the
// simulated world, with a data directory standing for the board's non-volatile parts.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "AstronomicalAlgorithms.h"
#include "FlashStorageHAL.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "programs/host/banner.h"
#include "programs/host/data_dir.h"
#include "programs/host/links.h"
#include "programs/solvane/boot_loader.h"
#include "programs/solvane/clock.h"
#include "programs/solvane/links.h"
#include "programs/host/options.h"
#include "programs/solvane/report.h"
#include "sim/orrery.h"
#include "sim/sky.h"
#include "sim/spi_nor_flash.h"
#include "sim/world_actions.h"

namespace {

constexpr const char* kProgram = PROGRAM_NAME;

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    std::exit(2);
}

host::ProgramOptions g_opts;

// Where the calendar the board starts with came from, for the banner.
std::string g_calendar_source;

const char* configuration() {
#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
    return "heliostat controller, biaxial-reflection configuration (the mirror normal bisects "
           "the directions to the sun and to the receiver)";
#elif ALGORITHMS == TUBE_SENSOR
    return "heliostat controller, tube-sensor configuration (the sun tube sensor steers)";
#else
    return "heliostat controller, main configuration (both axes follow the sun)";
#endif
}

std::string seconds_text(uint64_t us) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", double(us) / 1e6);
    return b;
}

// What the start-up banner says, in order: the data, the calendar, the links, the pace, and
// what the run writes.
std::vector<host::BannerItem> banner_items() {
    std::vector<host::BannerItem> items;
    char real[PATH_MAX];
    const std::string dir =
        realpath(g_opts.data_dir.c_str(), real) ? std::string(real) : g_opts.data_dir;
    items.push_back({"data", dir});
    host::CivilTime c{};
    host::seconds_to_civil(host::rtc_seconds_now(), &c);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d site local time, ", c.year,
                  c.month, c.day, c.hour, c.minute, c.second);
    items.push_back({"calendar", when + g_calendar_source});
    for (const auto& [name, what] : host::serial_link_descriptions()) {
        std::string value = what;
        if (name == "field")
            value += g_opts.radio == "none" ? "; a wired RS-485 bus"
                                            : "; through a " + g_opts.radio + " radio module";
        items.push_back({name, value});
    }
    items.push_back({"pace", host::describe_pace(g_opts.speed, g_opts.until_us)});
    if (g_opts.status_every_us)
        items.push_back({"status", "a line every " + seconds_text(g_opts.status_every_us) +
                                       " of simulated time on stdout (legend: --help)"});
    if (!g_opts.trace_path.empty())
        items.push_back(
            {"trace", g_opts.trace_path + " every " + seconds_text(g_opts.trace_every_us)});
    if (!g_opts.world_trace_path.empty()) items.push_back({"world trace", g_opts.world_trace_path});
    if (!g_opts.script_path.empty())
        items.push_back({"script", g_opts.script_path + ", its log to " +
                                       (g_opts.script_log_path.empty() ? std::string("stdout")
                                                                       : g_opts.script_log_path)});
    return items;
}

void on_board_boot(void*) {
    host::report_board_restart(kProgram);
    // The boot loader runs first at every boot and may install a staged image.
    std::string message;
    if (host::boot_loader_run(host::data_dir(), &message) != host::BootResult::kNothing &&
        !message.empty())
        std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    host::report_attach(g_opts);
    host::links_attach();
}

// The sun model this build was made with (exact or precise), for the help text and banner.
void print_sun_model() {
    std::printf("\nSun position model of this build: %s\n", SunModelName());
}

// The help's list of world actions, from the world's table of them.
void print_world_actions() {
    std::printf(
        "\nWorld actions (a script's @SECONDS world ACTION; the world stays as they left it\n"
        "across a reset of the board):\n%s",
        sim::world_actions_help().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!host::parse_program_options(argc, argv, kProgram, &g_opts, &error)) {
        if (error.empty()) {  // --help
            print_world_actions();
            print_sun_model();
            return 0;
        }
        std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
        return 2;
    }
    bool had_calendar = false;
    // Besides the data directory's own files, the world's: the staging flash and the Orrery's
    // log, opened by name at every boot.
    if (!host::data_dir_open(g_opts.data_dir, &error,
                             {sim::EXTERNAL_FLASH_FILE, sim::ORRERY_LOG_FILE}) ||
        !host::backup_domain_open(g_opts.data_dir, &had_calendar, &error))
        fail(error);
    g_calendar_source = host::set_initial_clock(g_opts.clock, had_calendar, kProgram);
    if (!host::report_open(g_opts, kProgram)) return 2;
    if (!host::links_open(g_opts, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 2;
    }

    host::print_banner(kProgram, configuration(), banner_items());

    host::MachineOptions mo;
    mo.until_us = g_opts.until_us;
    mo.speed = g_opts.speed;
    mo.trap_faults = true;
    static sim::SolvaneFit fit = host::links_fit(g_opts);
#if ALGORITHMS == AUTO_BIAX_VERTICAL
    // The main configuration's mirror stands at its plant, the site the firmware puts back.
    sim::WorldSite site;
    site.latitude = 31.2317066;
    site.longitude = 121.472641;
    sim::set_world_site(site);
#endif
    mo.world = sim::attach_solvane;
    mo.world_ctx = &fit;
    int code = host::run_board(FIRMWARE_MAIN, mo, on_board_boot, nullptr);
    code = host::script_outcome(kProgram, code);
    host::backup_domain_save_copy(g_opts.data_dir);
    host::report_close();
    host::links_close();
    return code;
}
