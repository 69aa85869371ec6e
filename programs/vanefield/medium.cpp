/*
 * The medium runs in virtual time under the host machine. medium_main attaches the serial links
 * and makes on_horizon the horizon callback. Each round waits for every unit board to reach the
 * horizon, puts all frames taken since the last one on the Air in order of (instant, station),
 * lets the Air decide receptions up to the next horizon, and grants it. The master's bytes come in
 * through master_to_radio, and master_flush turns them into a frame once the line is quiet. Frames
 * heard by station 0 queue in g_heard and reach the link, and the poller, through master_hears.
 * Status lines and trace rows use board states copied at the horizon.
 */
#include "programs/vanefield/medium.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <tuple>

#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/host/sync.h"
#include "programs/host/endpoint.h"
#include "programs/host/links.h"
#include "programs/master/modes.h"
#include "programs/vanefield/script.h"
#include "sim/radio_module.h"

namespace field {

namespace {

// Set by run_medium and read by every callback here, so the plan must outlive the run.
const MediumPlan* g_plan = nullptr;
std::unique_ptr<Air> g_air;
// Written only by on_signal; stopping() reads it while waiting for the boards.
volatile std::sig_atomic_t g_signalled = 0;

// The master's radio module: it takes a frame from its line once the line has been quiet for a
// few character times, as the units' modules do.
struct MasterRadio {
    // Holds at most kMaxFrame bytes; master_to_radio drops any byte beyond that.
    uint8_t buf[kMaxFrame];
    uint32_t len = 0;
    uint64_t last_byte_us = 0;
    // True while one master_flush event is scheduled, so at most one is outstanding.
    bool flush_pending = false;
};
MasterRadio g_radio;

// A frame the master's module took, stamped with the instant it was taken; on_horizon moves these
// onto the air.
struct Taken {
    uint64_t at_us;
    std::vector<uint8_t> bytes;
};
std::vector<Taken> g_master_out;           // taken since the last horizon
std::deque<std::vector<uint8_t>> g_heard;  // frames the master hears, in order, until their end

// What the status line and the field trace show: the units' states as of the last horizon.
std::vector<BoardState> g_states;
uint64_t g_rounds = 0, g_last_horizon = 0;
uint64_t g_next_status = 0, g_next_trace = 0;
timespec g_last_flush{};

// Re-arms itself while bytes keep coming: each byte moves last_byte_us on, so the frame is taken
// only RADIO_FRAME_GAP_US after the last one. With the gap G, a first byte at 1000 and another at
// 1500, the event at 1000+G reschedules itself to 1500+G.
void master_flush(void*) {
    const uint64_t due = g_radio.last_byte_us + sim::RADIO_FRAME_GAP_US;
    if (host::now_us() < due) {
        host::schedule_event(due, master_flush, nullptr);
        return;
    }
    // Cleared before the empty check, so the next master_to_radio call schedules a fresh flush.
    g_radio.flush_pending = false;
    if (g_radio.len == 0) return;
    // The frame is stamped with the flush instant, not with the instant of its last byte.
    g_master_out.push_back({host::now_us(), {g_radio.buf, g_radio.buf + g_radio.len}});
    g_radio.len = 0;
}

// The script's polling master: one unit after the other, the next request a gap after an
// answer or a time-out, the time of each whole cycle on stdout.
constexpr uint64_t kPollTimeoutUs = 1000000;
// One poll run: next indexes plan.addresses, and waiting is true between a request and its answer
// or time-out. answered and answer_sum_us count only the current cycle.
struct Poller {
    PollPlan plan;
    bool active = false;
    uint32_t cycle = 0;
    size_t next = 0;
    bool waiting = false;
    uint64_t asked_us = 0;
    uint64_t cycle_start_us = 0;
    uint32_t answered = 0;
    uint64_t answer_sum_us = 0;
};
Poller g_poller;

void poll_ask(void*);

// After an answer or a time-out, the next address is asked gap_us later. After the last address
// the cycle is printed, and either the poll ends or the next cycle starts a gap later.
void poll_done_one() {
    // Cleared first, so a late answer or the pending time-out of this request is ignored.
    g_poller.waiting = false;
    Poller& p = g_poller;
    if (++p.next < p.plan.addresses.size()) {
        host::schedule_event(host::now_us() + p.plan.gap_us, poll_ask, nullptr);
        return;
    }
    const uint64_t took = host::now_us() - p.cycle_start_us;
    const size_t n = p.plan.addresses.size();
    // What the exchanges alone take on the air: each request and its answer.
    const uint64_t air = n * (g_air->air_time_us(8) + g_air->air_time_us(5u + 2u * p.plan.count));
    // The latency figure adds two lookahead_us per unit, one for the request and one for the
    // answer.
    std::printf(
        "[%10.1f s] poll cycle %u: %u of %zu units answered registers %u-%u in %.3f s (%.1f ms a "
        "unit; the answers came %.1f ms after the requests on average); on the air alone "
        "%.3f s, with the modules' latency %.3f s\n",
        double(host::now_us()) / 1e6, p.cycle + 1, p.answered, n, unsigned(p.plan.start),
        unsigned(p.plan.start + p.plan.count - 1), double(took) / 1e6,
        double(took) / 1e3 / double(n),
        p.answered ? double(p.answer_sum_us) / 1e3 / p.answered : 0.0, double(air) / 1e6,
        double(air + 2 * n * g_air->lookahead_us()) / 1e6);
    std::fflush(stdout);
    // cycle counts finished cycles; when it reaches plan.cycles the poller goes inactive, so a
    // later poll may start.
    if (++p.cycle >= p.plan.cycles) {
        p.active = false;
        return;
    }
    p.next = 0;
    p.answered = 0;
    p.answer_sum_us = 0;
    // The next cycle's time is counted from its first request, so the gap before it is left out.
    p.cycle_start_us = host::now_us() + p.plan.gap_us;
    host::schedule_event(p.cycle_start_us, poll_ask, nullptr);
}

// ctx carries the index that was asked. A time-out is scheduled for every request, so it acts only
// if that same index is still waiting.
void poll_timeout(void* ctx) {
    const size_t which = reinterpret_cast<uintptr_t>(ctx);
    if (!g_poller.waiting || g_poller.next != which) return;
    poll_done_one();
}

// Builds a Modbus read of holding registers (function 0x03): start and count high byte first, then
// the CRC low byte first.
void poll_ask(void*) {
    Poller& p = g_poller;
    const uint8_t a = p.plan.addresses[p.next];
    std::vector<uint8_t> req{a,
                             0x03,
                             static_cast<uint8_t>(p.plan.start >> 8),
                             static_cast<uint8_t>(p.plan.start & 0xFF),
                             static_cast<uint8_t>(p.plan.count >> 8),
                             static_cast<uint8_t>(p.plan.count & 0xFF)};
    const uint16_t crc = host::modbus_crc16(req.data(), req.size());
    req.push_back(static_cast<uint8_t>(crc & 0xFF));
    req.push_back(static_cast<uint8_t>(crc >> 8));
    // Set before the bytes go out; each answer's delay is measured from asked_us.
    p.waiting = true;
    p.asked_us = host::now_us();
    master_to_radio(req.data(), static_cast<uint32_t>(req.size()));
    host::schedule_event(host::now_us() + kPollTimeoutUs, poll_timeout,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(p.next)));
}

// An empty address list does nothing. A poll that comes while one runs is dropped with a message,
// not queued.
void poll_start(const PollPlan& plan) {
    if (plan.addresses.empty()) return;
    if (g_poller.active) {
        std::fprintf(stderr, "%s: a poll is still running; the next one is left out\n",
                     g_plan->program);
        return;
    }
    // Resets every counter and index left by an earlier poll.
    g_poller = Poller{};
    g_poller.plan = plan;
    g_poller.active = true;
    g_poller.cycle_start_us = host::now_us();
    poll_ask(nullptr);
}

// Takes only a whole answer from the unit being asked: length 5 + 2 * count, its address, function
// 0x03, byte count 2 * count, and a CRC over the whole frame that comes out 0. Anything else is
// left to the time-out.
void poll_heard(const std::vector<uint8_t>& f) {
    Poller& p = g_poller;
    if (!p.waiting || f.size() != 5u + 2u * p.plan.count) return;
    if (f[0] != p.plan.addresses[p.next] || f[1] != 0x03 || f[2] != 2 * p.plan.count) return;
    if (host::modbus_crc16(f.data(), f.size()) != 0) return;
    ++p.answered;
    p.answer_sum_us += host::now_us() - p.asked_us;
    poll_done_one();
}

// The master hears a frame at its end: its bytes go to the link (the endpoint, the gateway, the
// script's log) all at once, as a module passes a frame on.
void master_hears(void*) {
    // One event is scheduled for each queued frame, and each one takes the oldest frame.
    const std::vector<uint8_t> f = std::move(g_heard.front());
    g_heard.pop_front();
    if (g_poller.active) poll_heard(f);
    // The bytes go one at a time to the sink of link 0.
    for (uint8_t b : f) host::serial_link_sink(host::serial_link_ctx(0), b);
}

bool stopping() {
    return g_signalled != 0;
}

// Only sets the flag and asks the host to stop, leaving the rest to the normal loop.
void on_signal(int) {
    g_signalled = 1;
    host::request_stop_async();
}

// Units whose process has ended: their boards report no more.
void reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (size_t i = 0; i < g_plan->units.size(); ++i) {
            if (g_plan->units[i] != pid) continue;
            g_plan->exchange->slot(static_cast<uint32_t>(i)).gone.store(1);
            const std::string& name = g_plan->layout->units[i].name;
            if (WIFSIGNALED(status))
                std::fprintf(stderr,
                             "%s: unit %s ended by signal %d; the field goes on without it\n",
                             g_plan->program, name.c_str(), WTERMSIG(status));
            else if (WEXITSTATUS(status) != 0)
                std::fprintf(stderr,
                             "%s: unit %s ended (exit code %d); the field goes on without it\n",
                             g_plan->program, name.c_str(), WEXITSTATUS(status));
        }
    }
}

// Truncates to milliseconds: 1234567 us prints as 1.234.
void seconds(FILE* f, uint64_t us) {
    std::fprintf(f, "%llu.%03llu", static_cast<unsigned long long>(us / 1000000),
                 static_cast<unsigned long long>(us / 1000 % 1000));
}

// Each state is matched by name against order, so a category not in the list is counted nowhere. A
// line reads like "units 3: 2 tracking, 0 stopped, 0 protective, 1 faulted".
void status_line(uint64_t at) {
    // The first four always, the others when a unit is in them.
    const char* order[] = {"tracking", "stopped", "protective", "faulted",  "wind", "rain",
                           "manual",   "service", "updating",   "starting", "off"};
    constexpr int kStates = static_cast<int>(std::size(order));
    uint32_t count[kStates] = {};
    uint32_t gone = 0;
    for (size_t i = 0; i < g_states.size(); ++i) {
        if (g_plan->exchange->slot(static_cast<uint32_t>(i)).gone.load()) {
            ++gone;
            continue;
        }
        const char* c = unit_category(g_states[i]);
        for (int k = 0; k < kStates; ++k)
            if (std::strcmp(c, order[k]) == 0) ++count[k];
    }
    char units[256];
    // n is the running length of units, and each piece is appended at that offset.
    int n = std::snprintf(units, sizeof units, "units %zu:", g_states.size());
    bool first = true;
    for (int k = 0; k < kStates; ++k) {
        if (k >= 4 && count[k] == 0) continue;
        n += std::snprintf(units + n, sizeof units - n, "%s %u %s", first ? "" : ",", count[k],
                           order[k]);
        first = false;
    }
    if (gone) std::snprintf(units + n, sizeof units - n, ", %u gone", gone);
    const AirCounters& c = g_air->counters();
    // The share of simulated time the air was busy; at time 0 it shows 0 instead of dividing by
    // zero.
    const double busy = at > 0 ? 100.0 * double(c.busy_us) / double(at) : 0.0;
    const FieldWeather& w = field_weather();
    std::printf(
        "[%10.1f s] %s | air %.1f %% | %llu frames, %llu collided, %llu receptions lost | wind "
        "%g m/s%s\n",
        double(at) / 1e6, units, busy, static_cast<unsigned long long>(c.frames),
        static_cast<unsigned long long>(c.collided), static_cast<unsigned long long>(c.lost),
        w.wind_ms, w.rain ? ", rain" : "");
    std::fflush(stdout);
}

// Writes one CSV row per unit, matching the header run_medium writes. A gone unit shows gone as
// its state, with its last copied values in the other columns.
void trace_rows(uint64_t at) {
    FILE* f = g_plan->field_trace;
    for (size_t i = 0; i < g_states.size(); ++i) {
        const BoardState& s = g_states[i];
        const UnitRow& u = g_plan->layout->units[i];
        const bool gone = g_plan->exchange->slot(static_cast<uint32_t>(i)).gone.load();
        seconds(f, at);
        std::fprintf(f, ",%s,%u,%.1f,%.1f,%s,%u,%u,0x%08X,0x%08X,%.4f,%.4f,%.4f,%.4f\n",
                     u.name.c_str(), u.address, u.x, u.y, gone ? "gone" : unit_category(s), s.mode,
                     s.system_status, s.warnings0, s.warnings1, double(s.target0),
                     double(s.target1), double(s.angle0), double(s.angle1));
    }
}

// The round at a horizon: every board has run up to it, and so has the medium.
uint64_t on_horizon(uint64_t horizon, void*) {
    // Called by the host at each horizon; the value it returns is the next horizon.
    Exchange& ex = *g_plan->exchange;
    // reap runs while waiting, so a unit that dies does not hold the field. On a signal or a
    // failure the run stops and the horizon stays where it is.
    if (!ex.wait_for_boards(horizon, stopping, reap)) {
        host::request_stop_async();
        return horizon;
    }
    const uint32_t boards = ex.boards();
    // The modules' parameters as the boards left them.
    for (uint32_t b = 0; b < boards; ++b) {
        const BoardSlot& s = ex.slot(b);
        sim::RadioModuleState st{};
        st.family = s.module[0];
        st.configured = s.module[1];
        std::memcpy(st.ybt, s.module + 2, sizeof st.ybt);
        std::memcpy(st.jxyl, s.module + 2 + sizeof st.ybt, sizeof st.jxyl);
        // Station 0 is the master; board b is station b + 1.
        g_air->set_params(b + 1, params_of(st, g_plan->layout->units[b].module));
    }
    // Every frame taken before the horizon, in order of (instant, station).
    std::vector<std::tuple<uint64_t, size_t, const uint8_t*, uint32_t>> sent;
    for (const Taken& t : g_master_out)
        sent.emplace_back(t.at_us, 0, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
    for (uint32_t b = 0; b < boards; ++b) {
        const BoardSlot& s = ex.slot(b);
        for (uint32_t i = 0; i < s.out_count; ++i)
            sent.emplace_back(s.out[i].at_us, b + 1, s.out[i].bytes, s.out[i].n);
    }
    // Ties on the instant go to the lower station, so the master's frames go first and the order
    // does not depend on the boards.
    std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) {
        return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b)
                                                : std::get<1>(a) < std::get<1>(b);
    });
    for (const auto& [at, from, bytes, n] : sent) g_air->send(from, at, bytes, n);
    // Both outboxes are emptied only after sending, so no frame goes on the air twice.
    g_master_out.clear();
    for (uint32_t b = 0; b < boards; ++b) ex.slot(b).out_count = 0;
    // No frame can be heard before the earliest frame any module may still take, and its
    // latency: every board may run that far.
    uint64_t earliest = g_radio.len == 0
                            ? horizon + sim::RADIO_FRAME_GAP_US
                            : std::max(horizon, g_radio.last_byte_us + sim::RADIO_FRAME_GAP_US);
    for (uint32_t b = 0; b < boards; ++b) {
        const BoardSlot& s = ex.slot(b);
        // Gone boards do not hold back the next horizon.
        if (!s.gone.load(std::memory_order_relaxed))
            earliest = std::min(earliest, std::max(horizon, s.earliest_frame_us));
    }
    const uint64_t next = earliest + g_air->lookahead_us();
    // The reports due before the next horizon show the units as they stand at this one.
    const bool status_due = g_plan->status_every_us && g_next_status < next;
    const bool trace_due = g_plan->field_trace && g_next_trace < next;
    if (status_due || trace_due)
        for (uint32_t b = 0; b < boards; ++b) g_states[b] = ex.slot(b).state;
    // Every report due before next is written, so a long window can give several lines with the
    // same states: with a 1 s interval and next 3.5 s on, three lines.
    for (; g_plan->status_every_us && g_next_status < next;
         g_next_status += g_plan->status_every_us)
        status_line(g_next_status);
    for (; g_plan->field_trace && g_next_trace < next; g_next_trace += g_plan->field_trace_every_us)
        trace_rows(g_next_trace);
    // Who hears what before the next horizon.
    for (uint32_t b = 0; b < boards; ++b) ex.slot(b).in_count = 0;
    g_air->decide(next, [&](const Reception& r) {
        if (r.to == 0) {
            g_heard.emplace_back(r.bytes, r.bytes + r.n);
            host::schedule_event(r.at_us, master_hears, nullptr);
            return;
        }
        BoardSlot& s = ex.slot(static_cast<uint32_t>(r.to - 1));
        // An inbox holds kMaxIn frames; any more are only counted in in_dropped.
        if (s.in_count >= kMaxIn) {
            ++s.in_dropped;
            return;
        }
        AirFrame& f = s.in[s.in_count++];
        f.at_us = r.at_us;
        f.n = r.n;
        std::memcpy(f.bytes, r.bytes, r.n);
    });
    // Lets the boards run up to next, where the following round meets them.
    ex.grant(next);
    ++g_rounds;
    g_last_horizon = next;
    // Someone may be reading the air log as it grows: it reaches the file at least once a
    // second of wall time.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Flushes at most once for each change of the wall-clock second.
    if (now.tv_sec != g_last_flush.tv_sec) {
        if (g_plan->air_log) std::fflush(g_plan->air_log);
        if (g_plan->field_trace) std::fflush(g_plan->field_trace);
        g_last_flush = now;
    }
    return next;
}

// The medium has no board code of its own: after attaching the links and setting the horizon
// callback it hands control to the host's idle loop.
int medium_main() {
    host::serial_links_attach();
    host::set_time_horizon(g_air->lookahead_us(), on_horizon, nullptr);
    host::idle_loop();
}

}  // namespace

// Appends bytes up to the buffer's capacity, and each call moves last_byte_us on. A flush is
// scheduled only when none is pending; master_flush then waits for the quiet.
void master_to_radio(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n && g_radio.len < sizeof g_radio.buf; ++i)
        g_radio.buf[g_radio.len++] = bytes[i];
    g_radio.last_byte_us = host::now_us();
    if (!g_radio.flush_pending) {
        g_radio.flush_pending = true;
        host::schedule_event(g_radio.last_byte_us + sim::RADIO_FRAME_GAP_US, master_flush, nullptr);
    }
}

// The first test that holds decides: off, not running, a non-zero system status, any warning bit,
// and only then the mode's class. A running unit in a tracking mode with warnings0 0x4 is faulted.
const char* unit_category(const BoardState& s) {
    if (s.off) return "off";
    if (!s.running) return "starting";
    if (s.system_status != 0) return "updating";
    if (s.warnings0 != 0 || s.warnings1 != 0) return "faulted";
    // What its mode means for the field: the mode table's class.
    return master::mode_class_name(master::mode_class(s.mode));
}

// Checks every 5 ms. Any gone slot returns false at once, even if the rest are ready; with no
// boards it returns true at once.
bool units_ready(const MediumPlan& plan) {
    Exchange& ex = *plan.exchange;
    for (;;) {
        bool all = true, failed = false;
        for (uint32_t b = 0; b < ex.boards(); ++b) {
            if (ex.slot(b).gone.load()) failed = true;
            if (!ex.slot(b).ready.load()) all = false;
        }
        if (failed) return false;
        if (all) return true;
        timespec t{0, 5000000};
        nanosleep(&t, nullptr);
    }
}

// The plan, the poll hook, the Air, the state table and the trace header are set up before the
// machine runs, since on_horizon uses them all.
int run_medium(const MediumPlan& plan) {
    g_plan = &plan;
    set_poll_master(poll_start);
    g_air = std::make_unique<Air>(plan.layout->air, layout_stations(*plan.layout));
    g_air->set_log(plan.air_log);
    g_states.assign(plan.exchange->boards(), BoardState{});
    // The first status line comes one interval in; the trace starts at 0.
    g_next_status = plan.status_every_us;
    g_next_trace = 0;
    if (plan.field_trace) {
        std::fprintf(plan.field_trace,
                     "sim_s,unit,address,x,y,state,mode,system_status,warning0,warning1,target0,"
                     "target1,angle0,angle1\n");
        std::fflush(plan.field_trace);
    }
    // sa_flags stays 0, so interrupted waits fail with EINTR; the waitpid loop below retries them.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    host::MachineOptions mo;
    mo.until_us = plan.until_us;
    mo.speed = plan.speed;
    int code = host::run_board_in_process(medium_main, mo);
    // At the end of the run's time every board stops there by itself, the last window granted;
    // otherwise (a signal, a failure) they stop where they stand.
    if (g_signalled || plan.until_us == 0 || host::now_us() < plan.until_us)
        plan.exchange->stop_all();
    // Waits for each unit, retrying on EINTR. A unit killed by a signal that was not already
    // marked gone makes the exit code 70.
    for (size_t i = 0; i < plan.units.size(); ++i) {
        int status = 0;
        if (plan.units[i] <= 0) continue;
        while (waitpid(plan.units[i], &status, 0) < 0 && errno == EINTR) {
        }
        if (!plan.exchange->slot(static_cast<uint32_t>(i)).gone.load() && WIFSIGNALED(status))
            code = 70;
    }
    if (plan.air_log) std::fflush(plan.air_log);
    if (plan.field_trace) std::fflush(plan.field_trace);
    // BOARD_EXIT_STOP is the normal end of a run and becomes 0.
    return code == host::BOARD_EXIT_STOP ? 0 : code;
}

// Empty before run_medium builds the Air. The mean spacing is the last horizon over the rounds:
// 600000000 us over 120000 rounds gives 5.0 ms.
std::string air_summary() {
    if (!g_air) return "";
    const AirCounters& c = g_air->counters();
    char b[256];
    std::snprintf(
        b, sizeof b,
        "%llu frames on the air (%.1f s of air time), %llu receptions, %llu frames "
        "collided, %llu receptions lost; the units kept in step at %llu horizons "
        "(%.1f ms apart on average)",
        static_cast<unsigned long long>(c.frames), double(c.busy_us) / 1e6,
        static_cast<unsigned long long>(c.receptions), static_cast<unsigned long long>(c.collided),
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(g_rounds),
        g_rounds ? double(g_last_horizon) / 1e3 / double(g_rounds) : 0.0);
    return b;
}

}  // namespace field
