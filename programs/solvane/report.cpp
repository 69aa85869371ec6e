// Status lines and CSV trace rows, sampled from the shared controller state at exact virtual
// instants, so two runs with the same options write the same bytes.
//
// The firmware's copy of the calendar (GlobalVariable.Time) is refreshed by its clock task every
// 250 ms, a tenth of a second after each whole second of the calendar: sampled at a whole
// second it still holds the second before. The status line therefore shows the calendar itself,
// which is in step with the simulated time; the trace keeps the shared-state fields as they are.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "GlobalDefine.h"
#include "WorkModeManager.h"
#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "programs/solvane/report.h"
#include "sim/sky.h"
#include "sim/solvane_board.h"
#include "sim/world_actions.h"

namespace host {

namespace {

struct Schedule {
    uint64_t next_status_us;
    uint64_t next_trace_us;
    uint32_t started;
};

FILE* g_trace = nullptr;
FILE* g_world = nullptr;
uint64_t g_status_every = 0;
uint64_t g_trace_every = 0;

Schedule& schedule() {
    return persistent<Schedule>("report-schedule");
}

struct FaultName {
    int word;
    int bit;
    const char* name;
};

constexpr FaultName kFaultNames[] = {
    {0, 0, "T0OverCurrent"}, {0, 1, "T0Reversed"},         {0, 2, "T0ESoftLimit"},
    {0, 3, "T0WSoftLimit"},  {0, 4, "T0AngleSensorNoCom"}, {0, 5, "T0AngleNoChange"},
    {0, 6, "T0HardLimit"},   {0, 7, "T0Driver"},           {0, 22, "ConfigParaSectorError"},
    {0, 23, "FlashError"},   {0, 24, "RTCError"},          {0, 25, "RemoteTimeError"},
    {0, 26, "EMSOpen"},      {0, 27, "TemperatureError"},  {0, 28, "BatMissingFault"},
    {0, 29, "BatSOCLow"},    {0, 30, "BatError"},          {0, 31, "TimeLost"},
    {1, 0, "BatNoCom"},
};

uint32_t fault_word(const WarningAndFaultDef& w, int i) {
    uint32_t words[2];
    static_assert(sizeof(WarningAndFaultDef) == sizeof words);
    std::memcpy(words, &w, sizeof words);
    return words[i];
}

// Fault names of axis 0 and the system, then axis 1's bits (which reuse the axis-0 names).
void fault_names(char* out, size_t size) {
    size_t n = 0;
    out[0] = '\0';
    auto add = [&](const char* prefix, const char* name) {
        int w = std::snprintf(out + n, size - n, "%s%s%s", n ? "," : "", prefix, name);
        if (w > 0 && size_t(w) < size - n) n += size_t(w);
    };
    for (const FaultName& f : kFaultNames)
        if (fault_word(GlobalVariable.WarningAndFault, f.word) & (1u << f.bit)) add("", f.name);
    for (const FaultName& f : kFaultNames)
        if (f.word == 0 && f.bit < 8 &&
            (fault_word(GlobalVariable.WarningAndFault2, 0) & (1u << f.bit)))
            add("axis1:", f.name);
    if (n == 0) std::snprintf(out, size, "none");
}

const char* mode_name(uint32_t mode) {
    switch (mode & 0xFF) {
        case STOP_MODE:
            return "stop";
        case MANUAL_MODE:
            return "manual";
        case MANUAL_WEST_MODE:
            return "manual west";
        case MANUAL_ANTICLKWISE_MODE:
            return "manual anticlockwise";
        case MANUAL_NORTH_MODE:
            return "manual north";
        case MANUAL_VERTICAL_MODE:
            return "manual vertical";
        case MANUAL_EAST_MODE:
            return "manual east";
        case MANUAL_CLKWISE_MODE:
            return "manual clockwise";
        case MANUAL_SOUTH_MODE:
            return "manual south";
        case MANUAL_HORIZONTOL_MODE:
            return "manual horizontal";
        case AUTO_TRACKER_MODE:
            return "tracking";
        case AUTO_RAIN_MODE:
            return "rain";
        case AUTO_SNOW_MODE:
            return "snow";
        case AUTO_FLOOD_MODE:
            return "flood";
        case AUTO_WIND_MODE:
            return "wind";
        case AUTO_BATSOCLOW_MODE:
            return "battery low";
        case AUTO_AI_MODE:
            return "remote target";
        case MAINTENANCE_MODE:
            return "maintenance";
        case CLEAN_MODE:
            return "cleaning";
        case HAIL_MODE:
            return "hail";
        case ANGLE_CALIBRATION_MODE:
            return "angle calibration";
        case EMERGENCY_AVOID_MODE:
            return "emergency";
        default:
            return "other";
    }
}

// The firmware has read its calendar in this boot: before that (the start-up blinking, the
// loading of the configuration) the shared state is still the zeroed RAM of a fresh boot.
bool state_is_real() {
    return GlobalVariable.Time.Year != 0;
}

void status_line(void*) {
    const auto& g = GlobalVariable;
    CivilTime c{};
    seconds_to_civil(rtc_seconds_now(), &c);
    if (!state_is_real()) {
        std::printf(
            "[%10.1f s] %04d-%02d-%02d %02d:%02d:%02d starting (the firmware has not read "
            "its calendar yet)\n",
            double(now_us()) / 1e6, c.year, c.month, c.day, c.hour, c.minute, c.second);
    } else {
        char faults[512];
        fault_names(faults, sizeof faults);
        std::printf(
            "[%10.1f s] %04d-%02d-%02d %02d:%02d:%02d mode 0x%02X (%s) status %u | "
            "sun el %.2f az %.2f rise %.2f set %.2f | target %.2f %.2f | angle %.2f %.2f | "
            "faults %s\n",
            double(now_us()) / 1e6, c.year, c.month, c.day, c.hour, c.minute, c.second,
            unsigned(g.WorkMode.WorkMode), mode_name(g.WorkMode.WorkMode),
            unsigned(g.WorkMode.SystemStatus), double(g.AstronomyPara.ElevationAngle),
            double(g.AstronomyPara.AzimuthAngle), double(g.AstronomyPara.SunRiseTime),
            double(g.AstronomyPara.SunSetTime), double(g.WorkMode.Target),
            double(g.WorkMode.Target2), double(g.Motor[0].ActualAngle),
            double(g.Motor[1].ActualAngle), faults);
    }
    std::fflush(stdout);
    Schedule& s = schedule();
    s.next_status_us += g_status_every;
    schedule_event(s.next_status_us, status_line, nullptr);
}

void world_row(uint64_t t) {
    sim::SolvaneWorld& w = sim::solvane_world();
    const sim::BldcMotor* m[2] = {&w.elevation, &w.azimuth};
    std::fprintf(g_world, "%llu.%03llu", static_cast<unsigned long long>(t / 1000000),
                 static_cast<unsigned long long>(t / 1000 % 1000));
    for (const sim::BldcMotor* x : m) std::fprintf(g_world, ",%.4f", x->axis_degrees());
    for (const sim::BldcMotor* x : m) std::fprintf(g_world, ",%.1f", x->speed_rpm());
    for (const sim::BldcMotor* x : m) std::fprintf(g_world, ",%.3f", x->winding_current());
    for (const sim::BldcMotor* x : m) std::fprintf(g_world, ",%.5f", x->shaft_load_nm());
    std::fprintf(g_world, ",%.2f", sim::wind_speed_ms());
    const sim::SunDirection sun = sim::true_sun_now();
    std::fprintf(g_world, ",%.4f,%.4f,%d\n", sun.elevation, sun.azimuth,
                 sim::sun_clouded() ? 1 : 0);
}

void trace_row(void*) {
    const auto& g = GlobalVariable;
    uint64_t t = now_us();
    if (g_world) world_row(t);
    // No row of a state the firmware has not built yet: the trace starts once it has read its
    // calendar, and after a reset of the board goes on when the new boot has.
    if (g_trace && state_is_real())
        std::fprintf(
            g_trace,
            "%llu.%03llu,%04u-%02u-%02u,%02u:%02u:%02u,%u,%u,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,"
            "%.4f,%.4f,%u,%u,0x%08X,0x%08X\n",
            static_cast<unsigned long long>(t / 1000000),
            static_cast<unsigned long long>(t / 1000 % 1000), g.Time.Year, g.Time.Month, g.Time.Day,
            g.Time.Hour, g.Time.Minute, g.Time.Second, unsigned(g.WorkMode.WorkMode),
            unsigned(g.WorkMode.SystemStatus), double(g.AstronomyPara.ElevationAngle),
            double(g.AstronomyPara.AzimuthAngle), double(g.AstronomyPara.SunRiseTime),
            double(g.AstronomyPara.SunSetTime), double(g.WorkMode.Target),
            double(g.WorkMode.Target2), double(g.Motor[0].ActualAngle),
            double(g.Motor[1].ActualAngle), unsigned(g.Motor[0].MotorActualDir),
            unsigned(g.Motor[1].MotorActualDir), fault_word(g.WarningAndFaultUpdate, 0),
            fault_word(g.WarningAndFaultUpdate, 1));
    Schedule& s = schedule();
    s.next_trace_us += g_trace_every;
    schedule_event(s.next_trace_us, trace_row, nullptr);
}

void flush_trace(int) {
    if (g_trace) std::fflush(g_trace);
    if (g_world) std::fflush(g_world);
}

}  // namespace

bool report_open(const ProgramOptions& opts, const char* program) {
    g_status_every = opts.status_every_us;
    g_trace_every = opts.trace_every_us;
    if (!opts.world_trace_path.empty()) {
        g_world = std::fopen(opts.world_trace_path.c_str(), "w");
        if (!g_world) {
            std::fprintf(stderr, "%s: cannot write world trace file %s: %s\n", program,
                         opts.world_trace_path.c_str(), std::strerror(errno));
            return false;
        }
        std::fprintf(g_world,
                     "sim_s,axis0_true,axis1_true,motor0_rpm,motor1_rpm,motor0_current,"
                     "motor1_current,load0_nm,load1_nm,wind_ms,sun_elevation_true,"
                     "sun_azimuth_true,cloud\n");
        std::fflush(g_world);
    }
    if (opts.trace_path.empty()) return true;
    g_trace = std::fopen(opts.trace_path.c_str(), "w");
    if (!g_trace) {
        std::fprintf(stderr, "%s: cannot write trace file %s: %s\n", program,
                     opts.trace_path.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(g_trace,
                 "sim_s,date,time,work_mode,system_status,sun_elevation,sun_azimuth,sunrise,"
                 "sunset,target0,target1,angle0,angle1,motor_dir0,motor_dir1,warning0,"
                 "warning1\n");
    std::fflush(g_trace);
    return true;
}

void report_attach(const ProgramOptions&) {
    Schedule& s = schedule();
    if (!s.started) {
        s.started = 1;
        s.next_status_us = g_status_every;
        s.next_trace_us = 0;
    }
    if (g_status_every) schedule_event(s.next_status_us, status_line, nullptr);
    if (g_trace || g_world) schedule_event(s.next_trace_us, trace_row, nullptr);
    at_board_exit(flush_trace);
}

void report_close() {
    if (g_trace) std::fclose(g_trace);
    if (g_world) std::fclose(g_world);
    g_trace = nullptr;
    g_world = nullptr;
}

}  // namespace host
