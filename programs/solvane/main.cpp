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

#include "GlobalDefine.h"
#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "programs/solvane/links.h"
#include "programs/solvane/options.h"
#include "programs/solvane/report.h"

namespace {

constexpr const char* kProgram = PROGRAM_NAME;

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    std::exit(2);
}

// Calendar of the battery-backed RTC, kept in the data directory between runs.
struct RtcFile {
    std::string path;

    bool load() {
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return false;
        host::RtcState& r = host::rtc();
        char line[256];
        bool ok = false;
        while (std::fgets(line, sizeof line, f)) {
            int y, mo, d, h, mi, s;
            unsigned wd;
            unsigned reg;
            unsigned long value;
            if (std::sscanf(line, "calendar %d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
                if (y >= 2000 && y <= 2099 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 &&
                    h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60) {
                    host::rtc_set_seconds(host::civil_to_seconds(y, mo, d, h, mi, s));
                    ok = true;
                }
            } else if (std::sscanf(line, "weekday %u", &wd) == 1) {
                r.weekday = static_cast<uint8_t>(wd & 7u);
            } else if (std::sscanf(line, "backup %u %lx", &reg, &value) == 2) {
                if (reg < host::RtcState::kBackupRegs) r.backup[reg] = static_cast<uint32_t>(value);
            }
        }
        std::fclose(f);
        if (!ok) fail("the RTC state in " + path + " is unreadable; remove it to start afresh");
        return true;
    }

    void save() const {
        host::RtcState& r = host::rtc();
        if (!r.valid) return;
        std::string tmp = path + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return;
        host::CivilTime c{};
        host::seconds_to_civil(host::rtc_seconds_now(), &c);
        std::fprintf(f, "calendar %04d-%02d-%02dT%02d:%02d:%02d\nweekday %u\n", c.year, c.month,
                     c.day, c.hour, c.minute, c.second, r.weekday);
        for (int i = 0; i < host::RtcState::kBackupRegs; ++i)
            if (r.backup[i]) std::fprintf(f, "backup %d %08x\n", i, r.backup[i]);
        bool good = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
        std::fclose(f);
        if (good) std::rename(tmp.c_str(), path.c_str());
    }
};

RtcFile g_rtc_file;
host::ProgramOptions g_opts;

void open_data_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        fail("cannot create data directory " + dir + ": " + std::strerror(errno));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("data directory " + dir + " is not a directory");
    if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
        fail("data directory " + dir + " is not writable: " + std::strerror(errno));
    std::string lock = dir + "/.lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open " + lock + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        fail("data directory " + dir + " is in use by another running controller");
    // The descriptor stays open (and locked) for the whole run.
    host::set_data_dir(dir.c_str());
    std::string error;
    if (!host::internal_flash_open(&error)) fail(error);
}

void set_initial_clock(const host::ClockChoice& clock) {
    if (clock.kind == host::ClockChoice::kHost) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        host::rtc_set_seconds(host::civil_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                     tm.tm_hour, tm.tm_min, tm.tm_sec));
    } else if (clock.kind == host::ClockChoice::kGiven) {
        host::rtc_set_seconds(clock.seconds);
    }
}

void on_board_boot(void*) {
    host::report_attach(g_opts);
    host::links_attach();
}

void on_signal_exit() {
    g_rtc_file.save();
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!host::parse_program_options(argc, argv, kProgram, &g_opts, &error)) {
        if (error.empty()) return 0;  // --help
        std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
        return 2;
    }
    open_data_dir(g_opts.data_dir);
    g_rtc_file.path = g_opts.data_dir + "/rtc.state";
    if (!g_rtc_file.load()) set_initial_clock(g_opts.clock);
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
    on_signal_exit();
    host::report_close();
    host::links_close();
    return code;
}
