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

#include <string>

#include "GlobalDefine.h"
#include "ModbusFrame.h"
#include "WorkModeManager.h"
#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "platform/host/uart.h"
#include "programs/solvane/report.h"
#include "programs/vanectl/records.h"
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

// The encoders' lines (elevation on UART5, azimuth on USART6) and the bytes each had taken
// when the board booted.
constexpr PlatformUart kEncoderLines[2] = {UART_5, UART_6};
// A query (8 bytes, heard back on the half-duplex line) and its answer (23).
constexpr uint32_t kEncoderExchangeBytes = 8 + 23;
// The sampling task parses an answer at its next pass, when it sends the next query, and the
// angle task computes the angle within its own period: after three exchanges on both lines the
// first answers are in the angles.
constexpr uint32_t kExchangesBeforeAngles = 3;
uint32_t g_encoder_bytes_at_boot[2];

FILE* g_trace = nullptr;
FILE* g_world = nullptr;
uint64_t g_status_every = 0;
uint64_t g_trace_every = 0;

Schedule& schedule() {
    return persistent<Schedule>("report-schedule");
}

uint32_t fault_word(const WarningAndFaultDef& w, int i) {
    uint32_t words[2];
    static_assert(sizeof(WarningAndFaultDef) == sizeof words);
    std::memcpy(words, &w, sizeof words);
    return words[i];
}

constexpr uint32_t kEncoderSilent = 1u << 4;
constexpr uint32_t kNotMoving = 1u << 5;

// Each axis's own fault bits (0 to 7). The first word holds the elevation's, but two of its
// bits are shared: an encoder that does not answer (either encoder) and an axis that does not
// move (the azimuth's detector sets it too, besides its own word). Here both are given to the
// axis they belong to.
uint32_t axis_faults(int axis) {
    const auto& g = GlobalVariable;
    if (axis == 1) {
        uint32_t w = fault_word(g.WarningAndFault2, 0) & 0xFFu;
        if (encoder[1].nocomflag) w |= kEncoderSilent;
        return w;
    }
    uint32_t w = fault_word(g.WarningAndFault, 0) & 0xFFu & ~kEncoderSilent;
    if (encoder[0].nocomflag) w |= kEncoderSilent;
    if (fault_word(g.WarningAndFault2, 0) & kNotMoving) w &= ~kNotMoving;
    return w;
}

// The fault names of both axes and of the system, as vanectl names them.
void fault_names(char* out, size_t size) {
    std::string s;
    auto add = [&](const std::string& name) { s += (s.empty() ? "" : ",") + name; };
    for (int axis = 0; axis < 2; ++axis)
        for (const std::string& n : vanectl::axis_fault_lines(axis, axis_faults(axis))) add(n);
    const uint32_t system = fault_word(GlobalVariable.WarningAndFault, 0) & ~0xFFFFu;
    for (int b = 16; b < 32; ++b)
        if (system >> b & 1) add(vanectl::warning_names(1u << b));
    if (fault_word(GlobalVariable.WarningAndFault, 1) & 1u) add("battery-no-answer");
    std::snprintf(out, size, "%s", s.empty() ? "none" : s.c_str());
}

// The angles have been read from both encoders in this boot: before that they are the zeroed
// RAM of a fresh boot, not the mirror's.
bool angles_are_real() {
    for (int k = 0; k < 2; ++k)
        if (uart_counters(kEncoderLines[k]).received - g_encoder_bytes_at_boot[k] <
            kExchangesBeforeAngles * kEncoderExchangeBytes)
            return false;
    return true;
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
        char angles[48] = "not read yet";
        if (angles_are_real())
            std::snprintf(angles, sizeof angles, "%.2f %.2f", double(g.Motor[0].ActualAngle),
                          double(g.Motor[1].ActualAngle));
        std::printf(
            "[%10.1f s] %04d-%02d-%02d %02d:%02d:%02d mode 0x%02X (%s) status %u | "
            "sun el %.2f az %.2f rise %.2f set %.2f | target %.2f %.2f | angle %s | "
            "faults %s\n",
            double(now_us()) / 1e6, c.year, c.month, c.day, c.hour, c.minute, c.second,
            unsigned(g.WorkMode.WorkMode),
            vanectl::mode_name(static_cast<uint16_t>(g.WorkMode.WorkMode & 0xFFu)).c_str(),
            unsigned(g.WorkMode.SystemStatus), double(g.AstronomyPara.ElevationAngle),
            double(g.AstronomyPara.AzimuthAngle), double(g.AstronomyPara.SunRiseTime),
            double(g.AstronomyPara.SunSetTime), double(g.WorkMode.Target),
            double(g.WorkMode.Target2), angles, faults);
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
            "%.4f,%.4f,%u,%u,0x%08X,0x%08X,0x%02X,0x%02X\n",
            static_cast<unsigned long long>(t / 1000000),
            static_cast<unsigned long long>(t / 1000 % 1000), g.Time.Year, g.Time.Month, g.Time.Day,
            g.Time.Hour, g.Time.Minute, g.Time.Second, unsigned(g.WorkMode.WorkMode),
            unsigned(g.WorkMode.SystemStatus), double(g.AstronomyPara.ElevationAngle),
            double(g.AstronomyPara.AzimuthAngle), double(g.AstronomyPara.SunRiseTime),
            double(g.AstronomyPara.SunSetTime), double(g.WorkMode.Target),
            double(g.WorkMode.Target2), double(g.Motor[0].ActualAngle),
            double(g.Motor[1].ActualAngle), unsigned(g.Motor[0].MotorActualDir),
            unsigned(g.Motor[1].MotorActualDir), fault_word(g.WarningAndFaultUpdate, 0),
            fault_word(g.WarningAndFaultUpdate, 1), axis_faults(0), axis_faults(1));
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
                 "warning1,faults0,faults1\n");
    std::fflush(g_trace);
    return true;
}

void report_attach(const ProgramOptions&) {
    for (int k = 0; k < 2; ++k)
        g_encoder_bytes_at_boot[k] = uart_counters(kEncoderLines[k]).received;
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
