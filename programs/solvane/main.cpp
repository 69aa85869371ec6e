// The hosted controller program: the firmware image on the virtual-time machine, wired to the
// simulated world, with a data directory standing for the board's non-volatile parts.
#include <fcntl.h>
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

#include "AstronomicalAlgorithms.h"
#include "FlashStorageHAL.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "programs/host/data_dir.h"
#include "programs/solvane/boot_loader.h"
#include "programs/solvane/links.h"
#include "programs/host/options.h"
#include "programs/solvane/report.h"

namespace {

constexpr const char* kProgram = PROGRAM_NAME;

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    std::exit(2);
}

host::ProgramOptions g_opts;

// The calendar holds the site's local time: the host's clock is universal time, moved by the
// time zone the controller will start with (its stored configuration, else the default).
float starting_time_zone() {
    ConfigParaDef stored{};
    if (ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&stored), CONFIG_PARA_HALFWORDS) == 0 &&
        std::isfinite(stored.TimeZone) && stored.TimeZone >= -12.0f && stored.TimeZone <= 14.0f)
        return stored.TimeZone;
    return CONFIG_DEFAULT_TIME_ZONE;
}

void set_initial_clock(const host::ClockChoice& clock, bool had_calendar) {
    if (clock.kind == host::ClockChoice::kNone) return;
    int64_t seconds = clock.seconds;
    if (clock.kind == host::ClockChoice::kHost) {
        const float zone = starting_time_zone();
        const time_t now = time(nullptr) + static_cast<time_t>(std::lround(zone * 3600.0f));
        struct tm tm {};
        gmtime_r(&now, &tm);
        seconds = host::civil_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                         tm.tm_min, tm.tm_sec);
    }
    if (had_calendar) {
        host::CivilTime c{};
        host::seconds_to_civil(host::rtc_seconds_now(), &c);
        std::fprintf(stderr,
                     "%s: --clock replaces the stored calendar (%04d-%02d-%02dT%02d:%02d:%02d)\n",
                     kProgram, c.year, c.month, c.day, c.hour, c.minute, c.second);
    }
    host::rtc_set_seconds(seconds);
}

void on_board_boot(void*) {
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

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!host::parse_program_options(argc, argv, kProgram, &g_opts, &error)) {
        if (error.empty()) {  // --help
            print_sun_model();
            return 0;
        }
        std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
        return 2;
    }
    bool had_calendar = false;
    if (!host::data_dir_open(g_opts.data_dir, &error) ||
        !host::backup_domain_open(g_opts.data_dir, &had_calendar, &error))
        fail(error);
    set_initial_clock(g_opts.clock, had_calendar);
    if (!host::report_open(g_opts, kProgram)) return 2;
    if (!host::links_open(g_opts, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 2;
    }

    host::MachineOptions mo;
    mo.until_us = g_opts.until_us;
    mo.speed = g_opts.speed;
    mo.trap_faults = true;
    static sim::SolvaneFit fit = host::links_fit(g_opts);
    mo.world = sim::attach_solvane;
    mo.world_ctx = &fit;
    int code = host::run_board(FIRMWARE_MAIN, mo, on_board_boot, nullptr);
    host::backup_domain_save_copy(g_opts.data_dir);
    host::report_close();
    host::links_close();
    return code;
}
