// The month-long soak: the whole solvane controller (main configuration, the full board of
// models) runs for days of simulated time at full speed while a scripted field master and the
// world around the mirror do what a month in the field does, at random but seeded instants:
// polls, parameter writes, work-mode changes, clock writes, log reads and relay commands over
// the radio; gusts into and out of the wind mode, rain, link losses by day and by night,
// encoder drop-outs, watchdog resets, reset requests and power cuts (at any instant, and at a
// chosen flash operation right after a save was asked for).
//
// Invariants are checked throughout by looking at the firmware's own state and its flash:
//   tasks      every task of the controller gets the processor at least every few seconds;
//   config     no configuration write lost: a write the controller answered is in the live
//              configuration from then on, and after any later restart, once the restart came
//              at least kSaveGrace after the answer (a restart sooner may find the value before
//              it); a value written but not answered may be there or not;
//   mode       after every restart the work mode is the one last stored: the last mode the
//              controller held (other than the wind mode and a reset request) at least
//              kSaveGrace before the restart, or one it took after that;
//   log        the event log in flash reads back gapless (used entries a prefix of each
//              sector, one sector full and the other active), no torn entry except one a
//              restart cut short, time stamps never going back, and one start-up record per
//              boot that lived long enough to flush it;
//   tracking   after every restart and every disturbance (wind, rain, link loss, encoder
//              drop-out, a mode other than tracking) the axes get back within kTrackTolerance
//              of their targets within kRecoveryBound of undisturbed tracking;
//   restarts   no restart the soak did not cause itself.
//
// Everything that drives the run comes from one 64-bit seed and the virtual-time machine,
// which is deterministic: the same seed and length replay the same run bit for bit (the
// digest printed at the end covers every frame, reply and restart). A failing run prints its
// seed and the command that replays it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "GlobalDefine.h"
#include "HAL/FlashStorageHAL.h"
#include "WorkModeManager.h"
#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "sim/solvane_board.h"
#include "sim/world_actions.h"
#include "tests/support.h"

namespace {

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

constexpr uint64_t kTick = 250000;                 // the soak's own pace: checks and the master
constexpr uint64_t kSaveGrace = 5 * kSecond;       // an answered write is stored by then
constexpr uint64_t kBootCheck = 3 * kSecond;       // configuration and mode loaded (at about 2 s)
constexpr uint64_t kMasterHoldOff = 12 * kSecond;  // the links answer about 10 s after a boot
constexpr uint64_t kStarveBound = 5 * kSecond;
constexpr uint64_t kRecoveryBound = 40 * kMinute;  // a half turn of an axis at 0.2 deg/s, and more
constexpr float kTrackTolerance = 2.0f;            // degrees, both axes
constexpr uint64_t kReplyWait = 1500000;

constexpr uint8_t kAddr = 1;

// ---- the run's state, kept across every restart of the board -----------------------------------

enum Cause : uint8_t { kPowerCut, kFlashCut, kWatchdog, kResetRequest, kUnexpected, kCauses };
constexpr const char* kCauseNames[kCauses] = {"power cut at a random instant",
                                              "power cut at a flash operation", "watchdog reset",
                                              "reset request (mode 0xFF)", "unexpected"};

enum Invariant : uint8_t { kTasks, kConfig, kMode, kLog, kTracking, kRestart, kInvariants };
constexpr const char* kInvariantNames[kInvariants] = {"tasks", "config",   "mode",
                                                      "log",   "tracking", "restarts"};

// The parameters the master writes now and then, all single registers of the stored
// configuration that leave tracking alone.
struct ParamSpec {
    uint16_t reg;
    uint16_t low, high;
    const char* name;
};
constexpr ParamSpec kParams[] = {
    {111, 60, 120, "back-angle"},
    {112, 60, 90, "east-wind-angle"},
    {113, 90, 120, "west-wind-angle"},
    {107, 0, 1, "heat-enable"},
    {117, 30, 150, "east-facing-wind-angle"},
    {118, 30, 150, "west-facing-wind-angle"},
};
constexpr int kParamCount = sizeof kParams / sizeof kParams[0];

uint16_t live_param(int i) {
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    switch (kParams[i].reg) {
        case 111:
            return c.BackAngle;
        case 112:
            return c.EWindProtectionAngle;
        case 113:
            return c.WWindProtectionAngle;
        case 107:
            return c.HeatEnable;
        case 117:
            return c.EFacingWindAngle;
        default:
            return c.WFacingWindAngle;
    }
}

// Values a stored item may hold: the one known stored, and those asked for since.
struct Expect {
    static constexpr int kRecent = 12;
    struct Sent {
        uint16_t value;
        uint64_t answered_us;  // 0: not (yet) answered
    };
    bool known;
    uint16_t stable;
    uint8_t n;
    Sent recent[kRecent];

    void sent(uint16_t v) {
        if (n == kRecent) {  // the oldest candidate has long been superseded
            std::memmove(recent, recent + 1, sizeof recent[0] * (kRecent - 1));
            --n;
        }
        recent[n++] = {v, 0};
    }
    void answered(uint16_t v, uint64_t at) {
        for (int i = n - 1; i >= 0; --i)
            if (recent[i].value == v && recent[i].answered_us == 0) {
                recent[i].answered_us = at;
                return;
            }
    }
    // The newest value answered at least kSaveGrace before `now` becomes the stored one; what
    // was asked for before it is gone.
    void promote(uint64_t now) {
        for (int i = n - 1; i >= 0; --i) {
            if (recent[i].answered_us != 0 && recent[i].answered_us + kSaveGrace <= now) {
                stable = recent[i].value;
                known = true;
                std::memmove(recent, recent + i + 1, sizeof recent[0] * (n - i - 1));
                n = static_cast<uint8_t>(n - i - 1);
                return;
            }
        }
    }
    void settle(uint16_t v) {
        known = true;
        stable = v;
        n = 0;
    }
    bool allows(uint16_t v) const {
        if (!known || v == stable) return true;
        for (int i = 0; i < n; ++i)
            if (recent[i].value == v) return true;
        return false;
    }
};

enum Activity : uint8_t {
    kPoll,
    kWindReport,
    kParamWrite,
    kTimeWrite,
    kLogRead,
    kRelay,
    kModeChange,
    kRain,
    kGust,
    kLinkLoss,
    kEncoderDrop,
    kWatchdogReset,
    kRandomCut,
    kFlashCutAct,
    kResetReq,
    kActivities
};
// Mean interval between two of each, and how far around it the next one falls (uniform over
// [mean/2, 3 mean/2]).
constexpr uint64_t kMean[kActivities] = {60 * kSecond, 60 * kSecond, 15 * kMinute, 6 * kHour,
                                         2 * kHour,    8 * kHour,    14 * kHour,   12 * kHour,
                                         8 * kHour,    12 * kHour,   8 * kHour,    16 * kHour,
                                         8 * kHour,    12 * kHour,   30 * kHour};

enum Request : uint8_t {
    kNone,
    kReqPoll,
    kReqParam,
    kReqMode,
    kReqWind,
    kReqTime,
    kReqLogNumber,
    kReqLogWindow,
    kReqRelay,
    kReqSetup
};

struct Soak {
    uint64_t seed;
    uint64_t rng;
    uint64_t until_us;
    uint64_t digest;
    // restarts
    uint32_t boots;
    uint32_t restarts[kCauses];
    uint8_t next_cause;  // what the soak did to end the present boot
    bool cause_set;
    bool flash_cut_armed;
    uint64_t boot_us;
    bool boot_checked;
    uint32_t boots_flushed;  // boots that lived long enough to flush their start-up record
    // checks
    uint64_t checks[kInvariants];
    uint32_t failures[kInvariants];
    uint32_t known_erase_window;  // of the config/mode failures: a full ring's erase window
    char failure_text[16][320];
    uint32_t failure_texts;
    // master
    uint64_t due[kActivities];
    Request req;
    uint8_t frame[96];
    uint8_t frame_len;
    uint8_t tries;
    uint16_t req_value;
    int8_t req_param;
    uint64_t sent_us;
    uint64_t busy_until;
    uint8_t reply[600];
    uint16_t reply_len;
    uint32_t sent_frames, answered_frames, unanswered_frames;
    uint32_t done[kActivities];
    uint16_t log_number;
    // world
    double wind;
    uint16_t master_wind;
    uint64_t gust_until;
    bool raining;
    uint64_t rain_until;
    uint64_t silent_until;
    bool encoder_out[2];
    uint64_t encoder_back[2];
    uint64_t mode_back_us;  // a stop or manual spell ends
    bool setup_pending;
    bool trace;           // every request, answer and restart on stderr
    uint8_t param_burst;  // parameter writes left in the present burst
    // expectations
    Expect param[kParamCount];
    Expect mode;
    uint8_t last_mode_seen;
    // tasks: the last instant each priority 25..35 got the processor
    uint64_t last_run[11];
    // tracking
    bool recovering;
    uint64_t calm_us;
    uint64_t recovered;
    uint64_t longest_recovery_us;
    float last_target[2];
    uint32_t wind_mode_entries;
    uint32_t nocom_seen;
    uint32_t torn_seen;
    // pace
    double day_wall[400];
    uint32_t days_done;
    double day_started_wall;
};
Soak& soak() {
    return host::persistent<Soak>("soak");
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void mix(uint64_t v) {
    Soak& s = soak();
    for (int i = 0; i < 8; ++i) {
        s.digest ^= (v >> (8 * i)) & 0xFF;
        s.digest *= 0x100000001B3ull;
    }
}

uint64_t next_random() {  // splitmix64
    uint64_t z = (soak().rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
uint64_t uniform(uint64_t low, uint64_t high) {  // [low, high]
    return low + next_random() % (high - low + 1);
}
uint64_t around(uint64_t mean) {
    return uniform(mean / 2, mean + mean / 2);
}

// The present instant as the summary names it: simulated day and the controller's calendar.
std::string now_text() {
    host::CivilTime c{};
    host::seconds_to_civil(host::rtc_seconds_now(), &c);
    char b[80];
    std::snprintf(b, sizeof b, "day %.3f (%04d-%02d-%02d %02d:%02d:%02d)",
                  double(host::now_us()) / double(kDay), c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return b;
}

void fail(Invariant inv, const char* fmt, ...) {
    Soak& s = soak();
    ++s.failures[inv];
    if (s.failure_texts >= 16) return;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::snprintf(s.failure_text[s.failure_texts++], sizeof s.failure_text[0], "%s: %s at %s",
                  kInvariantNames[inv], msg, now_text().c_str());
    std::fprintf(stderr, "soak: FAILED %s\n", s.failure_text[s.failure_texts - 1]);
}

// ---- the master on the field link (through the radio module) ------------------------------------

void from_air(void*, uint8_t byte) {
    Soak& s = soak();
    if (s.reply_len < sizeof s.reply) s.reply[s.reply_len++] = byte;
    mix(0x100u | byte);
}

void send(Request kind, std::vector<uint8_t> body) {
    Soak& s = soak();
    const auto f = support::with_crc(std::move(body));
    std::memcpy(s.frame, f.data(), f.size());
    s.frame_len = static_cast<uint8_t>(f.size());
    s.req = kind;
    s.tries = 0;
}

void transmit() {
    Soak& s = soak();
    s.reply_len = 0;
    s.sent_us = host::now_us();
    ++s.tries;
    ++s.sent_frames;
    mix(s.sent_us);
    for (int i = 0; i < s.frame_len; ++i) mix(s.frame[i]);
    sim::solvane_world().radio.from_air(s.frame, s.frame_len);
    if (s.trace) {
        std::fprintf(stderr, "%12.3f >", double(s.sent_us) / 1e6);
        for (int i = 0; i < s.frame_len; ++i) std::fprintf(stderr, " %02X", s.frame[i]);
        std::fprintf(stderr, "\n");
    }
}

// The controller's reply to the request in flight, if a whole one with a good CRC came: the
// offset of its first byte in s.reply, or -1. Other frames on the air (a relay's requests to
// other controllers) are passed over.
int find_reply() {
    Soak& s = soak();
    const uint8_t fc = s.frame[1];
    for (int i = 0; i + 4 < s.reply_len; ++i) {
        if (s.reply[i] != kAddr || s.reply[i + 1] != fc) continue;
        const int len = fc == 0x03 ? 5 + s.reply[i + 2] : 8;
        if (i + len > s.reply_len) continue;
        std::vector<uint8_t> body(s.reply + i, s.reply + i + len - 2);
        if (support::with_crc(body) == std::vector<uint8_t>(s.reply + i, s.reply + i + len))
            return i;
    }
    return -1;
}

void write_register(Request kind, uint16_t reg, uint16_t value) {
    Soak& s = soak();
    s.req_value = value;
    send(kind, {kAddr, 0x06, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg),
                static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

void write_mode(uint16_t mode) {
    Soak& s = soak();
    if (mode != 0xFF) s.mode.sent(mode);
    write_register(kReqMode, 2, mode);
}

void check_log_window(const uint8_t* data);

// A reply (or its absence) to the request in flight.
void conclude(bool answered, int at) {
    Soak& s = soak();
    const uint64_t now = host::now_us();
    const Request kind = s.req;
    s.req = kNone;
    if (s.trace)
        std::fprintf(stderr, "%12.3f < %s\n", double(now) / 1e6,
                     answered ? "answered" : "no answer");
    if (!answered) {
        ++s.unanswered_frames;
        return;
    }
    ++s.answered_frames;
    switch (kind) {
        case kReqParam:
            s.param[s.req_param].answered(s.req_value, now);
            // Now and then the power goes during the save this write asked for.
            if (next_random() % 12 == 0) {
                host::internal_flash_cut_power_at(uniform(1, 12));
                s.flash_cut_armed = true;
            }
            break;
        case kReqMode:
            if (s.req_value == 0xFF) {
                s.next_cause = kResetRequest;
                s.cause_set = true;
            } else {
                s.mode.answered(s.req_value, now);
            }
            break;
        case kReqLogNumber:
            send(kReqLogWindow, {kAddr, 0x03, 10100 >> 8, 10100 & 0xFF, 0, 80});
            break;
        case kReqLogWindow:
            check_log_window(s.reply + at + 3);
            break;
        default:
            break;
    }
}

// ---- the world ----------------------------------------------------------------------------------

void apply(sim::WorldAction::Verb verb, int axis, double value) {
    sim::WorldAction a;
    a.verb = verb;
    a.axis = axis;
    a.value = value;
    sim::apply_world_action(sim::solvane_world(), a);
}

void set_wind(double ms) {
    Soak& s = soak();
    s.wind = ms;
    s.master_wind = static_cast<uint16_t>(std::lround(ms));
    apply(sim::WorldAction::kWind, 0, ms);
}

[[noreturn]] void restart(Cause cause) {
    Soak& s = soak();
    s.next_cause = cause;
    s.cause_set = true;
    host::reset_board(cause == kWatchdog ? RESET_FLAG_PIN
                                         : RESET_FLAG_POR | RESET_FLAG_BOR | RESET_FLAG_PIN);
}

bool master_silent() {
    return host::now_us() < soak().silent_until;
}

// Starts what is due. Returns after at most one new request.
void run_activities() {
    Soak& s = soak();
    const uint64_t now = host::now_us();
    for (int a = 0; a < kActivities; ++a) {
        if (now < s.due[a]) continue;
        const bool needs_link =
            a <= kRelay || a == kModeChange || a == kRain || a == kResetReq || a == kGust;
        if (needs_link && (s.req != kNone || now < s.busy_until || master_silent() ||
                           now < s.boot_us + kMasterHoldOff))
            continue;
        s.due[a] = now + around(kMean[a]);
        ++s.done[a];
        switch (a) {
            case kPoll:
                send(kReqPoll, {kAddr, 0x03, 0, 2, 0, 16});
                return;
            case kWindReport:
                write_register(kReqWind, 33, s.master_wind);
                return;
            case kParamWrite: {
                // A master sets a few parameters at once, back to back: some of them arrive
                // while the save of the one before is still under way.
                if (s.param_burst == 0) s.param_burst = static_cast<uint8_t>(uniform(1, 4));
                if (--s.param_burst != 0) s.due[a] = now;
                const int i = static_cast<int>(uniform(0, kParamCount - 1));
                uint16_t v = static_cast<uint16_t>(uniform(kParams[i].low, kParams[i].high));
                s.req_param = static_cast<int8_t>(i);
                s.param[i].sent(v);
                write_register(kReqParam, kParams[i].reg, v);
                return;
            }
            case kTimeWrite: {
                // The master's clock runs a little ahead now and then: forward only, so that
                // the log's time stamps never go back.
                host::CivilTime c{};
                host::seconds_to_civil(
                    host::rtc_seconds_now() + static_cast<int64_t>(uniform(0, 20)), &c);
                send(kReqTime, {kAddr, 0x10, 0, 23, 0, 6, 12, static_cast<uint8_t>(c.year >> 8),
                                static_cast<uint8_t>(c.year), 0, static_cast<uint8_t>(c.month), 0,
                                static_cast<uint8_t>(c.day), 0, static_cast<uint8_t>(c.hour), 0,
                                static_cast<uint8_t>(c.minute), 0, static_cast<uint8_t>(c.second)});
                return;
            }
            case kLogRead:
                s.log_number = static_cast<uint16_t>(uniform(1, 40));
                write_register(kReqLogNumber, 10009, s.log_number);
                return;
            case kRelay: {
                const uint8_t n = static_cast<uint8_t>(uniform(1, 3));
                std::vector<uint8_t> b{kAddr, 0x70, 0, 0, 0, 19, n};
                for (uint8_t k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(uniform(2, 40)));
                send(kReqRelay, b);
                s.busy_until = now + (2 + 2 * n) * kSecond;  // the relay's own polls
                return;
            }
            case kModeChange: {
                // A stop or manual spell, after which tracking is set again.
                const uint16_t m = next_random() % 2 ? STOP_MODE : MANUAL_MODE;
                s.mode_back_us = now + uniform(2 * kMinute, 40 * kMinute);
                write_mode(m);
                return;
            }
            case kRain:
                if (!s.raining) {
                    s.raining = true;
                    s.rain_until = now + uniform(10 * kMinute, 90 * kMinute);
                    write_mode(AUTO_RAIN_MODE);
                    return;
                }
                break;
            case kGust:
                if (s.gust_until == 0) {
                    s.gust_until = now + uniform(5 * kMinute, 40 * kMinute);
                    set_wind(double(uniform(150, 200)) / 10.0);
                    write_register(kReqWind, 33, s.master_wind);
                    return;
                }
                break;
            case kLinkLoss:
                s.silent_until = now + uniform(20 * kMinute, 60 * kMinute);
                break;
            case kEncoderDrop: {
                const int axis = static_cast<int>(uniform(0, 1));
                if (!s.encoder_out[axis]) {
                    s.encoder_out[axis] = true;
                    s.encoder_back[axis] = now + uniform(20 * kSecond, 10 * kMinute);
                    apply(sim::WorldAction::kEncoder, axis, 0);
                }
                break;
            }
            case kWatchdogReset:
                restart(kWatchdog);
            case kRandomCut:
                restart(kPowerCut);
            case kFlashCutAct:
                host::internal_flash_cut_power_at(uniform(1, 30));
                s.flash_cut_armed = true;
                break;
            case kResetReq:
                write_mode(0xFF);
                return;
            default:
                break;
        }
    }
}

// Ends of the spells started above.
void end_spells() {
    Soak& s = soak();
    const uint64_t now = host::now_us();
    if (s.gust_until != 0 && now >= s.gust_until && s.req == kNone && !master_silent() &&
        now >= s.boot_us + kMasterHoldOff) {
        s.gust_until = 0;
        set_wind(double(uniform(0, 50)) / 10.0);
        write_register(kReqWind, 33, s.master_wind);
    }
    for (int axis = 0; axis < 2; ++axis)
        if (s.encoder_out[axis] && now >= s.encoder_back[axis]) {
            s.encoder_out[axis] = false;
            apply(sim::WorldAction::kEncoder, axis, 1);
        }
    if (s.req != kNone || master_silent() || now < s.boot_us + kMasterHoldOff) return;
    if (s.setup_pending) {
        s.setup_pending = false;
        write_register(kReqSetup, 98, 1);  // act on a loss of the link
    } else if (s.raining && now >= s.rain_until) {
        s.raining = false;
        write_mode(AUTO_TRACKER_MODE);
    } else if (s.mode_back_us != 0 && now >= s.mode_back_us) {
        s.mode_back_us = 0;
        write_mode(AUTO_TRACKER_MODE);
    }
}

// ---- invariants
// -----------------------------------------------------------------------------------

void on_switch(int prio) {
    if (prio >= 25 && prio <= 35) soak().last_run[prio - 25] = host::now_us();
}

void check_tasks() {
    Soak& s = soak();
    const uint64_t now = host::now_us();
    if (now < s.boot_us + kBootCheck + kSecond) return;
    ++s.checks[kTasks];
    for (int p = 0; p < 11; ++p) {
        const uint64_t last = std::max(s.last_run[p], s.boot_us + kBootCheck);
        if (now - last > kStarveBound) {
            fail(kTasks, "the task of priority %d has not run for %.1f s", p + 25,
                 double(now - last) / 1e6);
            s.last_run[p] = now;  // one report per starvation
        }
    }
}

// A stored ring with no record at all: what a power cut between the erase of a full ring and
// its new record leaves. The start-up then takes the record from the rescue copy in sector 11;
// a loss with the ring erased means that copy failed too, and is named as such.
bool ring_empty(uint32_t base) {
    const uint8_t* f = host::internal_flash_image() + (base - PLATFORM_FLASH_BASE);
    for (uint32_t i = 0; i < PARA_SECTOR_SIZE; ++i)
        if (f[i] != 0xFF) return false;
    return true;
}

void check_config(bool after_restart) {
    Soak& s = soak();
    // A restart that found the ring erased loses every parameter at once: one failure.
    const bool erased = after_restart && ring_empty(CONFIG_PARA_SECTOR_ADDR);
    int lost = 0;
    char first[80] = "";
    for (int i = 0; i < kParamCount; ++i) {
        ++s.checks[kConfig];
        Expect& e = s.param[i];
        const uint16_t v = live_param(i);
        if (!e.known) {
            e.settle(v);
            continue;
        }
        if (e.allows(v)) {
            // A restart settles what was in flight: what came back is what is stored.
            if (after_restart) e.settle(v);
            continue;
        }
        char what[80];
        std::snprintf(what, sizeof what, "%s is %u, not the answered %u", kParams[i].name, v,
                      e.stable);
        if (lost++ == 0) std::memcpy(first, what, sizeof first);
        if (!erased) fail(kConfig, "%s%s", what, after_restart ? " after a restart" : "");
        e.settle(v);  // one report per loss
    }
    if (erased && lost != 0) {
        ++s.known_erase_window;
        fail(kConfig,
             "%d parameters lost (%s): the restart found the configuration ring erased, a power "
             "cut between a full ring's erase and its new record, and no rescue copy was taken",
             lost, first);
    }
}

void check_mode_after_restart() {
    Soak& s = soak();
    ++s.checks[kMode];
    const uint8_t m = static_cast<uint8_t>(GlobalVariable.WorkMode.WorkMode);
    if (s.mode.allows(m)) {
        s.mode.settle(m);
    } else {
        if (ring_empty(WORK_MODE_SECTOR_ADDR)) {
            ++s.known_erase_window;
            fail(kMode,
                 "restarted in mode %#x, not %#x: the restart found the mode ring erased, a power "
                 "cut between a full ring's erase and its new record, and no rescue copy was "
                 "taken",
                 m, s.mode.stable);
        } else {
            fail(kMode, "restarted in mode %#x, not the stored %#x", m, s.mode.stable);
        }
        s.mode.settle(m);
    }
}

// The modes the controller holds are what it stores (the wind mode and a reset request aside):
// follow them as candidates of the stored mode.
void follow_mode() {
    Soak& s = soak();
    const uint8_t m = static_cast<uint8_t>(GlobalVariable.WorkMode.WorkMode);
    if (m == AUTO_WIND_MODE && s.last_mode_seen != AUTO_WIND_MODE) ++s.wind_mode_entries;
    if (m != s.last_mode_seen && m != AUTO_WIND_MODE && m != 0xFF) {
        s.mode.sent(m);
        s.mode.answered(m, host::now_us());
    }
    s.last_mode_seen = m;
}

uint64_t stamp(const uint16_t* e) {
    return (uint64_t(e[0]) << 32) | (uint64_t(e[1]) << 16) | e[2];
}

// The log in flash: sector headers, used entries a prefix, torn entries, time order.
void check_log_flash() {
    Soak& s = soak();
    ++s.checks[kLog];
    const uint8_t* f = host::internal_flash_image();
    const uint32_t sectors[2] = {0x080A0000, 0x080C0000};
    uint16_t header[2];
    std::vector<const uint16_t*> used[2];
    for (int k = 0; k < 2; ++k) {
        const auto* base =
            reinterpret_cast<const uint16_t*>(f + (sectors[k] - PLATFORM_FLASH_BASE));
        header[k] = base[0];
        bool free_seen = false;
        for (int i = 1; i <= 8191; ++i) {
            const uint16_t* e = base + 8 * i;
            if (e[0] == 0xFFFF) {
                free_seen = true;
                continue;
            }
            if (free_seen)
                return fail(kLog, "sector %d: entry %d used after a free one (a gap)", k + 9, i);
            used[k].push_back(e);
        }
    }
    const bool full9 = header[0] == 0x5A5A, full10 = header[1] == 0x5A5A;
    if ((header[0] != 0xFFFF && !full9) || (header[1] != 0xFFFF && !full10))
        return fail(kLog, "sector headers %#x %#x", header[0], header[1]);
    // Oldest to newest: the full sector, then the active one.
    std::vector<const uint16_t*> order;
    if (full10 && !full9)
        order = used[1], order.insert(order.end(), used[0].begin(), used[0].end());
    else if (full9 && !full10)
        order = used[0], order.insert(order.end(), used[1].begin(), used[1].end());
    else if (!full9 && !full10) {
        if (!used[1].empty()) return fail(kLog, "entries in sector 10 before sector 9 was full");
        order = used[0];
    } else {
        return;  // both closed: a switch under way, or cut between its two steps
    }
    uint32_t torn = 0, starts = 0;
    uint64_t last = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const uint16_t* e = order[i];
        if (e[3] == 0xFFFF) {  // a restart cut its programming short
            ++torn;
            continue;
        }
        if (e[3] == 4 && e[4] == 1) ++starts;
        const uint64_t t = stamp(e);
        if (t < last) {
            const uint16_t* p = order[i - 1];
            return fail(kLog,
                        "time goes back at entry %zu of %zu: %02u-%02u %02u:%02u:%02u after "
                        "%02u-%02u %02u:%02u:%02u",
                        i + 1, order.size(), e[0] >> 8, e[0] & 0xFF, e[1] & 0xFF, e[2] >> 8,
                        e[2] & 0xFF, p[0] >> 8, p[0] & 0xFF, p[1] & 0xFF, p[2] >> 8, p[2] & 0xFF);
        }
        last = t;
    }
    s.torn_seen = std::max(s.torn_seen, torn);
    if (torn > s.boots) fail(kLog, "%u torn entries after %u boots", torn, s.boots);
    // Every boot that lived to flush has its start-up record, as long as the log still holds
    // everything (before the first sector switch).
    if (!full9 && !full10 && starts < s.boots_flushed)
        fail(kLog, "%u start-up records for %u boots that flushed", starts, s.boots_flushed);
}

// Ten records as the master read them: each whole (a blank one only for a torn entry) and
// newer before older.
void check_log_window(const uint8_t* data) {
    Soak& s = soak();
    ++s.checks[kLog];
    uint64_t newer = UINT64_MAX;
    for (int k = 0; k < 10; ++k) {
        uint16_t w[8];
        for (int j = 0; j < 8; ++j)
            w[j] = static_cast<uint16_t>(data[16 * k + 2 * j] << 8 | data[16 * k + 2 * j + 1]);
        bool blank = true;
        for (uint16_t x : w) blank = blank && x == 0;
        if (blank) continue;
        const unsigned month = w[0] & 0xFF, day = w[1] >> 8, hour = w[1] & 0xFF;
        const unsigned minute = w[2] >> 8, second = w[2] & 0xFF;
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 59 || w[3] < 1 || w[3] > 5)
            return fail(kLog, "record %u read torn: %04x %04x %04x type %u", s.log_number + k, w[0],
                        w[1], w[2], w[3]);
        const uint64_t t = stamp(w);
        if (t > newer)
            return fail(kLog, "record %u is newer than record %u", s.log_number + k,
                        s.log_number + k - 1);
        newer = t;
    }
}

void check_tracking() {
    Soak& s = soak();
    const uint64_t now = host::now_us();
    const auto& g = GlobalVariable;
    const float target[2] = {g.WorkMode.Target, g.WorkMode.Target2};
    const float err0 = std::fabs(target[0] - g.Motor[0].ActualAngle);
    const float err1 = std::fabs(target[1] - g.Motor[1].ActualAngle);
    const bool jumped = std::fabs(target[0] - s.last_target[0]) > 0.5f ||
                        std::fabs(target[1] - s.last_target[1]) > 0.5f;
    s.last_target[0] = target[0];
    s.last_target[1] = target[1];
    if (g.VarFlag.nocom) ++s.nocom_seen;
    const bool calm = (g.WorkMode.WorkMode & 0xFF) == AUTO_TRACKER_MODE && !s.encoder_out[0] &&
                      !s.encoder_out[1] && !g.WarningAndFault.T0AngleSensorNoCom &&
                      !g.VarFlag.nocom && now >= s.boot_us + kMasterHoldOff && !jumped;
    if (!calm) {
        s.recovering = true;
        s.calm_us = 0;
        return;
    }
    if (!s.recovering) return;
    s.calm_us += kTick;
    if (err0 <= kTrackTolerance && err1 <= kTrackTolerance) {
        ++s.checks[kTracking];
        ++s.recovered;
        s.longest_recovery_us = std::max(s.longest_recovery_us, s.calm_us);
        s.recovering = false;
        return;
    }
    if (s.calm_us > kRecoveryBound) {
        ++s.checks[kTracking];
        fail(kTracking,
             "no back on target after %.0f s of undisturbed tracking: target %.2f %.2f, "
             "angle %.2f %.2f, faults %#x %#x",
             double(s.calm_us) / 1e6, target[0], target[1], g.Motor[0].ActualAngle,
             g.Motor[1].ActualAngle, g.WarningAndFault.Word[0], g.WarningAndFault2.Word[0]);
        s.recovering = false;
    }
}

// ---- the soak's pace: one event every kTick of the board's time
// ----------------------------------

void tick(void*) {
    Soak& s = soak();
    const uint64_t now = host::now_us();
    host::schedule_event(now + kTick, tick, nullptr);
    // What was asked for before the last restart is settled by the check after it.
    if (s.boot_checked) {
        for (int i = 0; i < kParamCount; ++i) s.param[i].promote(now);
        s.mode.promote(now);
    }

    if (!s.boot_checked && now >= s.boot_us + kBootCheck) {
        s.boot_checked = true;
        check_config(true);
        check_mode_after_restart();
        s.last_mode_seen = static_cast<uint8_t>(GlobalVariable.WorkMode.WorkMode);
    }
    if (now >= s.boot_us + kBootCheck) {
        follow_mode();
        check_config(false);
        check_tasks();
        check_tracking();
        if (now == s.boot_us + kBootCheck + 2 * kSecond) ++s.boots_flushed;
    }
    // Once a simulated day: the pace, and the log in flash.
    if (now / kDay != (now - kTick) / kDay) {
        const double w = wall_seconds();
        if (s.days_done < 400) s.day_wall[s.days_done] = w - s.day_started_wall;
        ++s.days_done;
        s.day_started_wall = w;
        check_log_flash();
        std::fprintf(stderr, "soak: day %u done (%.1f s wall), %u restarts, %u failures\n",
                     s.days_done, s.day_wall[std::min(s.days_done, 400u) - 1], s.boots - 1, [&] {
                         uint32_t n = 0;
                         for (uint32_t x : s.failures) n += x;
                         return n;
                     }());
    }

    // The request in flight.
    if (s.req != kNone && s.tries > 0) {
        const int at = find_reply();
        if (at >= 0) {
            conclude(true, at);
        } else if (now >= s.sent_us + kReplyWait) {
            // Relays are not answered at once; writes are tried again; a poll is just lost.
            const bool retry =
                (s.req == kReqParam || s.req == kReqMode || s.req == kReqWind ||
                 s.req == kReqLogNumber || s.req == kReqLogWindow || s.req == kReqSetup) &&
                s.tries < 3 && !master_silent();
            if (s.req == kReqRelay) {
                s.req = kNone;
            } else if (retry) {
                transmit();
            } else {
                conclude(false, -1);
            }
        }
    }
    end_spells();
    if (s.req == kNone) run_activities();
    if (s.req != kNone && s.tries == 0) transmit();
}

// ---- boots
// ----------------------------------------------------------------------------------------

void on_boot(void*) {
    Soak& s = soak();
    const uint64_t now = host::now_us();
    ++s.boots;
    mix(0xB007);
    mix(now);
    if (s.trace) std::fprintf(stderr, "%12.3f boot %u\n", double(now) / 1e6, s.boots);
    if (s.boots > 1) {
        Cause c = kUnexpected;
        if (s.cause_set)
            c = static_cast<Cause>(s.next_cause);
        else if (s.req == kReqMode && s.req_value == 0xFF && s.tries > 0)
            c = kResetRequest;  // it may go before its answer is heard
        else if (s.flash_cut_armed)
            c = kFlashCut;
        ++s.restarts[c];
        ++s.checks[kRestart];
        if (c == kUnexpected) fail(kRestart, "the board restarted by itself");
        mix(c);
        // The log as the power left it, before the start-up touches it.
        check_log_flash();
    }
    // What had its time to be stored before the power went must come back.
    for (int i = 0; i < kParamCount; ++i) s.param[i].promote(now);
    s.mode.promote(now);
    s.cause_set = false;
    s.flash_cut_armed = false;
    s.boot_us = now;
    s.boot_checked = false;
    s.req = kNone;
    s.busy_until = 0;
    s.recovering = true;
    s.calm_us = 0;
    for (uint64_t& t : s.last_run) t = 0;
    // The world stands as the soak left it.
    apply(sim::WorldAction::kWind, 0, s.wind);
    for (int axis = 0; axis < 2; ++axis)
        apply(sim::WorldAction::kEncoder, axis, s.encoder_out[axis] ? 0 : 1);
    host::set_switch_observer(on_switch);
    host::schedule_event(now + kTick, tick, nullptr);
}

// ---- the program
// -----------------------------------------------------------------------------------

int usage() {
    std::fprintf(stderr,
                 "usage: soak [--days N] [--hours N] [--seed S] [--data DIR] [--trace on]\n"
                 "  runs the controller for N simulated days (default 30) with a seeded master\n"
                 "  and world; prints a summary, exit code 1 when an invariant failed\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double days = 30;
    uint64_t seed = 1;
    std::string data;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        char* end = nullptr;
        if (a == "--days" || a == "--hours") {
            days = std::strtod(v, &end);
            if (a == "--hours") days /= 24;
            if (*end != '\0' || !(days > 0) || days > 365) return usage();
        } else if (a == "--seed") {
            seed = std::strtoull(v, &end, 0);
            if (*end != '\0') return usage();
        } else if (a == "--trace") {
            trace = std::strcmp(v, "on") == 0;
        } else if (a == "--data") {
            data = v;
        } else {
            return usage();
        }
    }

    std::string dir = data;
    bool temporary = false;
    if (dir.empty()) {
        char tmpl[] = "/tmp/soak-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("soak: mkdtemp");
            return 2;
        }
        dir = tmpl;
        temporary = true;
    } else {
        ::mkdir(dir.c_str(), 0755);
        ::unlink((dir + "/" + host::INTERNAL_FLASH_FILE).c_str());
        ::unlink((dir + "/external-flash.bin").c_str());
    }
    host::power_off();
    host::set_data_dir(dir.c_str());

    Soak& s = soak();
    s = Soak{};
    s.seed = seed;
    s.trace = trace;
    s.rng = seed;
    s.digest = 0xCBF29CE484222325ull;
    s.until_us = static_cast<uint64_t>(days * double(kDay));
    s.wind = 2;
    s.master_wind = 2;
    s.recovering = true;
    for (int a = 0; a < kActivities; ++a) s.due[a] = kMasterHoldOff + around(kMean[a]);
    s.due[kPoll] = s.due[kWindReport] = 0;
    s.mode.known = true;
    s.mode.stable = STOP_MODE;
    const double wall_start = wall_seconds();
    s.day_started_wall = wall_start;

    host::rtc_set_seconds(host::civil_to_seconds(2024, 6, 1, 0, 0, 0));
    sim::solvane_world().radio.set_air(from_air, nullptr);
    static sim::SolvaneFit fit;  // the main configuration's full board, the YBT radio
    host::MachineOptions o;
    o.world = sim::attach_solvane;
    o.world_ctx = &fit;
    o.until_us = s.until_us;
    o.trap_faults = true;

    // The master's first words switch on the link-loss protection, then tracking (the end of
    // a stop spell).
    s.setup_pending = true;
    s.mode_back_us = kMasterHoldOff;

    const int code = host::run_board(FIRMWARE_MAIN, o, on_boot, nullptr);
    const double wall = wall_seconds() - wall_start;

    std::vector<double> per_day(s.day_wall, s.day_wall + std::min(s.days_done, 400u));
    std::sort(per_day.begin(), per_day.end());
    const double median = per_day.empty() ? 0 : per_day[per_day.size() / 2];
    uint32_t restarts = 0, failures = 0;
    uint64_t checks = 0;
    for (uint32_t r : s.restarts) restarts += r;
    for (uint32_t f : s.failures) failures += f;
    for (uint64_t c : s.checks) checks += c;

    std::printf("soak: seed %llu, %.2f simulated days in %.0f s wall (median %.1f s per day)\n",
                static_cast<unsigned long long>(seed), double(s.until_us) / double(kDay), wall,
                median);
    std::printf("restarts   %u:", restarts);
    for (int c = 0; c < kCauses; ++c)
        std::printf(" %s %u%s", kCauseNames[c], s.restarts[c], c + 1 < kCauses ? "," : "\n");
    std::printf(
        "master     %u frames sent, %u answered, %u unanswered; polls %u, parameter writes "
        "%u, clock writes %u, log reads %u, relays %u, mode spells %u, reset requests %u\n",
        s.sent_frames, s.answered_frames, s.unanswered_frames, s.done[kPoll], s.done[kParamWrite],
        s.done[kTimeWrite], s.done[kLogRead], s.done[kRelay], s.done[kModeChange],
        s.done[kResetReq]);
    std::printf(
        "world      gusts %u (wind mode entered %u times), rain spells %u, link losses %u "
        "(link-loss protection seen in %u checks), encoder drop-outs %u\n",
        s.done[kGust], s.wind_mode_entries, s.done[kRain], s.done[kLinkLoss], s.nocom_seen,
        s.done[kEncoderDrop]);
    std::printf("log        at most %u entries cut short by a restart in flash at once\n",
                s.torn_seen);
    std::printf(
        "tracking   resumed %llu times, longest %.0f s of undisturbed tracking to get back\n",
        static_cast<unsigned long long>(s.recovered), double(s.longest_recovery_us) / 1e6);
    std::printf("checks     %llu:", static_cast<unsigned long long>(checks));
    for (int i = 0; i < kInvariants; ++i)
        std::printf(" %s %llu%s", kInvariantNames[i], static_cast<unsigned long long>(s.checks[i]),
                    i + 1 < kInvariants ? "," : "\n");
    std::printf("failures   %u", failures);
    if (s.known_erase_window)
        std::printf(" (%u of them the known ring erase window)", s.known_erase_window);
    std::printf("\ndigest     %016llx\n", static_cast<unsigned long long>(s.digest));
    for (uint32_t i = 0; i < s.failure_texts; ++i) std::printf("  %s\n", s.failure_text[i]);
    if (code != host::BOARD_EXIT_STOP) {
        std::printf("the board run ended with code %d\n", code);
        ++failures;
    }
    if (failures != 0) {
        char d[32];
        std::snprintf(d, sizeof d, "%g", double(s.until_us) / double(kDay));
        std::printf(
            "FAILED: replay with `make soak DAYS=%s SOAK_SEED=%llu` (or `%s --days %s "
            "--seed %llu`); data kept in %s\n",
            d, static_cast<unsigned long long>(seed), argv[0], d,
            static_cast<unsigned long long>(seed), dir.c_str());
        return 1;
    }
    if (temporary) support::run_command("rm -rf '" + dir + "'");
    return 0;
}
