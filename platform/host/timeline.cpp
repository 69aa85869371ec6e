// The machine's timeline: one simulated CPU whose time advances only when every task waits or
// while code busy-waits. Timers, device interrupts and world events are ordered on one
// timeline, so a run is a pure function of the build, the options and the inputs. Also the
// life of one boot in the board's process: its start, its interrupt mask, its stop.
#include "platform/host/machine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host/machine_internal.h"
#include "platform/host/sync.h"
#include "platform/platform.h"

namespace host {

// ---------------------------------------------------------------------------------------------
// Board-process state (the chip's RAM side of the machine: lost at every reset).

namespace {

constexpr uint64_t kNever = ~uint64_t{0};
constexpr int kMaxEvents = 1024;
constexpr int kMaxIrqLines = 32;
constexpr int kMaxTim2Hooks = 16;
constexpr size_t kBootStackSize = 1u << 20;

struct Event {
    uint64_t at;
    uint64_t seq;
    EventFn fn;
    void* ctx;
};

struct Machine {
    uint64_t now = 0;
    // timers
    uint64_t systick_period = 0, next_systick = kNever;
    void (*systick_handler)() = nullptr;
    bool systick_pending = false;
    uint64_t tim2_period = 0, next_tim2 = kNever;
    void (*tim2_handler)() = nullptr;
    bool tim2_pending = false;
    struct Hook {
        EventFn fn;
        void* ctx;
        bool active;
    } tim2_hooks[kMaxTim2Hooks] = {};
    int tim2_hook_count = 0;
    int active_hooks[kMaxTim2Hooks] = {};  // ids of the active hooks, in the order added
    int active_hook_count = 0;
    // device interrupt lines
    IrqHandler irq_handlers[kMaxIrqLines] = {};
    int irq_count = 0;
    uint32_t irq_pending = 0;
    int irq_order[kMaxIrqLines] = {};
    int irq_order_len = 0;
    // CPU
    bool masked = false;
    int isr_depth = 0;
    // host events (binary heap)
    Event heap[kMaxEvents];
    int heap_len = 0;
    uint64_t seq = 0;
    // run control
    uint64_t until = 0;
    double speed = 0.0;
    uint64_t pace_next = kNever;
    uint64_t pace_virtual_start = 0;
    timespec pace_wall_start{};
    bool running = false;
    bool dispatching = false;
    Fiber host_ctx;
    Fiber dead_ctx;
    Fiber boot_ctx;
    FirmwareMain firmware_main = nullptr;
    int exit_code = 0;
    void (*exit_fns[16])(int) = {};
    int exit_fn_count = 0;
};

Machine g_m;
alignas(64) unsigned char g_boot_stack[kBootStackSize];
volatile std::sig_atomic_t g_stop_async = 0;
uint64_t* g_time_mirror = nullptr;
// The hold of a board that shares its timeline with others (sync.h); none by default.
uint64_t g_horizon = kNever;
HorizonFn g_horizon_fn = nullptr;
void* g_horizon_ctx = nullptr;

BootFn* boot_fns(int** count) {
    static BootFn fns[32];
    static int n = 0;
    *count = &n;
    return fns;
}

BootFn* power_off_fns(int** count) {
    static BootFn fns[32];
    static int n = 0;
    *count = &n;
    return fns;
}

}  // namespace

// An in-process board (unit tests) leaves its side of the machine behind in this process: the
// time, the timers and their handlers, pending interrupts, scheduled events, the run limit.
// After a power-off the next run, or firmware code driven directly, starts from the state a
// fresh process has, the other parts too (their power-off functions). The interrupt lines stay
// wired: the peripherals registered them once.
void forget_board_process() {
    if (g_m.running) {
        std::fprintf(stderr, "solvane: power off requested while the board runs\n");
        std::abort();
    }
    IrqHandler wired[kMaxIrqLines];
    std::memcpy(wired, g_m.irq_handlers, sizeof wired);
    const int wired_count = g_m.irq_count;
    const Fiber host_ctx = g_m.host_ctx, dead_ctx = g_m.dead_ctx, boot_ctx = g_m.boot_ctx;
    static const Machine fresh{};
    g_m = fresh;
    std::memcpy(g_m.irq_handlers, wired, sizeof wired);
    g_m.irq_count = wired_count;
    g_m.host_ctx = host_ctx;
    g_m.dead_ctx = dead_ctx;
    g_m.boot_ctx = boot_ctx;
    g_stop_async = 0;
    g_time_mirror = nullptr;
    g_horizon = kNever;
    g_horizon_fn = nullptr;
    int* n;
    BootFn* fns = power_off_fns(&n);
    for (int i = 0; i < *n; ++i) fns[i]();
}

namespace {

bool heap_less(const Event& a, const Event& b) {
    return a.at < b.at || (a.at == b.at && a.seq < b.seq);
}

void heap_push(const Event& e) {
    if (g_m.heap_len >= kMaxEvents) {
        std::fprintf(stderr, "solvane: machine event queue overflow\n");
        std::abort();
    }
    int i = g_m.heap_len++;
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (!heap_less(e, g_m.heap[parent])) break;
        g_m.heap[i] = g_m.heap[parent];
        i = parent;
    }
    g_m.heap[i] = e;
}

Event heap_pop() {
    Event top = g_m.heap[0];
    Event last = g_m.heap[--g_m.heap_len];
    int i = 0;
    for (;;) {
        int c = 2 * i + 1;
        if (c >= g_m.heap_len) break;
        if (c + 1 < g_m.heap_len && heap_less(g_m.heap[c + 1], g_m.heap[c])) ++c;
        if (!heap_less(g_m.heap[c], last)) break;
        g_m.heap[i] = g_m.heap[c];
        i = c;
    }
    if (g_m.heap_len > 0) g_m.heap[i] = last;
    return top;
}

void run_isr(void (*handler)()) {
    ++g_m.isr_depth;
    handler();
    --g_m.isr_depth;
}

// Delivers every enabled interrupt that is pending: timer 2 first (highest priority), then the
// device lines in the order raised, the system tick last.
void deliver_pending() {
    if (g_m.masked) return;
    if (g_m.tim2_pending) {
        g_m.tim2_pending = false;
        if (g_m.tim2_handler) run_isr(g_m.tim2_handler);
    }
    while (g_m.irq_pending != 0 && !g_m.masked) {
        int line = g_m.irq_order[0];
        std::memmove(g_m.irq_order, g_m.irq_order + 1, sizeof(int) * --g_m.irq_order_len);
        g_m.irq_pending &= ~(1u << line);
        run_isr(g_m.irq_handlers[line]);
    }
    if (g_m.systick_pending && !g_m.masked) {
        g_m.systick_pending = false;
        if (g_m.systick_handler) run_isr(g_m.systick_handler);
    }
}

uint64_t next_event_time() {
    uint64_t t = g_m.next_tim2 < g_m.next_systick ? g_m.next_tim2 : g_m.next_systick;
    if (g_m.heap_len > 0 && g_m.heap[0].at < t) t = g_m.heap[0].at;
    if (g_m.pace_next < t) t = g_m.pace_next;
    return t;
}

void pace() {
    g_m.pace_next += 2000;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    double wall = double(now.tv_sec - g_m.pace_wall_start.tv_sec) +
                  double(now.tv_nsec - g_m.pace_wall_start.tv_nsec) * 1e-9;
    double target = double(g_m.now - g_m.pace_virtual_start) * 1e-6 / g_m.speed;
    if (target > wall) {
        double d = target - wall;
        timespec ts{static_cast<time_t>(d), static_cast<long>((d - double(time_t(d))) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

void run_tim2_hooks() {
    for (int i = 0; i < g_m.active_hook_count; ++i) {
        const Machine::Hook& h = g_m.tim2_hooks[g_m.active_hooks[i]];
        h.fn(h.ctx);
    }
}

// The timers' share of an instant, taken by both the general path (dispatch_due) and the
// stretch of timer instants (run_timer_stretch), so that the two cannot differ: timer 2 rearmed,
// its hooks run and its interrupt made pending, then the system tick rearmed, made pending and
// the time mirrored. Runs with `dispatching` set; deliver_pending takes the interrupts after.
void timers_due(uint64_t now) {
    if (g_m.next_tim2 <= now) {
        g_m.next_tim2 += g_m.tim2_period;
        run_tim2_hooks();
        g_m.tim2_pending = true;
    }
    if (g_m.next_systick <= now) {
        g_m.next_systick += g_m.systick_period;
        g_m.systick_pending = true;
        if (g_time_mirror) *g_time_mirror = now;
    }
}

// Runs everything due at the present instant.
void dispatch_due() {
    const uint64_t now = g_m.now;
    g_m.dispatching = true;
    while (g_m.heap_len > 0 && g_m.heap[0].at <= now) {
        Event e = heap_pop();
        e.fn(e.ctx);
    }
    if (g_m.pace_next <= now) pace();
    timers_due(now);
    g_m.dispatching = false;
    deliver_pending();
}

// Most instants of a run hold nothing but the timer interrupts: timer 2 at 10 kHz, the system
// tick at 1 kHz. This runs a stretch of them through the same timers_due and deliver_pending
// as dispatch_due, without its look at the event queue and the pace at each one, and returns to the
// general path as soon as anything else could happen: another event falls due, an interrupt line is
// raised, an event is scheduled, or a task becomes ready (which may preempt). While the ready set
// stays as it was, the preemption point that the general path passes after each instant would
// switch nothing. False when the general path has to take the next instant.
bool run_timer_stretch(uint64_t limit) {
    if (g_m.masked || g_m.isr_depth != 0 || g_m.tim2_pending || g_m.systick_pending ||
        g_m.irq_pending != 0 || g_m.tim2_handler == nullptr)
        return false;
    // The stretch's last instant: before anything else falls due, within the limits.
    uint64_t other = g_m.pace_next;
    if (g_m.heap_len > 0 && g_m.heap[0].at < other) other = g_m.heap[0].at;
    if (other == 0) return false;
    uint64_t last = other - 1;
    if (limit < last) last = limit;
    if (g_m.until != 0 && g_m.until < last) last = g_m.until;
    if (g_horizon - 1 < last) last = g_horizon - 1;
    const uint64_t seq = g_m.seq;
    const uint64_t ready = kernel_ready_set();
    bool ran = false;
    for (;;) {
        const uint64_t t = g_m.next_tim2 < g_m.next_systick ? g_m.next_tim2 : g_m.next_systick;
        if (t > last) break;
        g_m.now = t;
        g_m.dispatching = true;
        timers_due(t);
        g_m.dispatching = false;
        deliver_pending();
        ran = true;
        if (g_m.seq != seq ||
            (g_m.irq_pending | uint32_t(g_m.masked) | uint32_t(g_stop_async)) != 0 ||
            kernel_ready_set() != ready)
            break;
    }
    if (!ran) return false;
    deliver_pending();
    kernel_preempt_point();
    return true;
}

// A board held at a horizon (sync.h) reports there and waits until the hook moves it on, as
// long as its next instant lies at or past it. A run limit before the horizon ends the run
// first. Returns the next event's time afresh.
uint64_t hold_at_horizon(uint64_t t, uint64_t limit) {
    for (;;) {
        uint64_t next = t < limit ? t : limit;
        if (g_m.until != 0 && g_m.until < next) next = g_m.until;
        if (next < g_horizon) return t;
        g_horizon = g_horizon_fn(g_horizon, g_horizon_ctx);
        if (g_stop_async) stop_board(BOARD_EXIT_STOP);
        t = next_event_time();
    }
}

void run_exit_fns(int code) {
    for (int i = g_m.exit_fn_count - 1; i >= 0; --i) g_m.exit_fns[i](code);
    g_m.exit_fn_count = 0;
    saved_now_us() = g_m.now;
    if (g_time_mirror) *g_time_mirror = g_m.now;
    std::fflush(nullptr);
}

void boot_entry(void*) {
    int code = g_m.firmware_main();
    stop_board(code == 0 ? BOARD_EXIT_STOP : code);
}

}  // namespace

int boot_once(FirmwareMain firmware_main, const MachineOptions& opts, BootHook on_boot, void* ctx) {
    g_m.now = saved_now_us();
    g_m.until = opts.until_us;
    g_m.speed = opts.speed;
    g_m.firmware_main = firmware_main;
    count_boot();
    if (opts.speed > 0) {
        g_m.pace_next = g_m.now;
        g_m.pace_virtual_start = g_m.now;
        clock_gettime(CLOCK_MONOTONIC, &g_m.pace_wall_start);
    }
    g_m.tim2_hook_count = 0;
    g_m.active_hook_count = 0;
    int* n;
    BootFn* fns = boot_fns(&n);
    for (int i = 0; i < *n; ++i) fns[i]();
    if (opts.world) opts.world(opts.world_ctx);
    if (opts.trap_faults) enable_fault_trap();
    if (on_boot) on_boot(ctx);
    g_m.running = true;
    // The boot loader jumps to the application with interrupts masked; the kernel's start
    // unmasks them.
    g_m.masked = true;
    fiber_init(&g_m.boot_ctx, g_boot_stack, sizeof g_boot_stack, boot_entry, nullptr);
    fiber_switch(&g_m.host_ctx, &g_m.boot_ctx);
    g_m.running = false;
    return g_m.exit_code;
}

// ---------------------------------------------------------------------------------------------

uint64_t now_us() {
    return g_m.now;
}

void schedule_event(uint64_t at_us, EventFn fn, void* ctx) {
    heap_push(Event{at_us < g_m.now ? g_m.now : at_us, g_m.seq++, fn, ctx});
}

int add_tim2_hook(EventFn fn, void* ctx) {
    if (g_m.tim2_hook_count >= kMaxTim2Hooks) {
        std::fprintf(stderr, "solvane: too many timer-2 hooks\n");
        std::abort();
    }
    g_m.tim2_hooks[g_m.tim2_hook_count] = {fn, ctx, false};
    return g_m.tim2_hook_count++;
}

void set_tim2_hook_active(int id, bool active) {
    if (id < 0 || id >= g_m.tim2_hook_count || g_m.tim2_hooks[id].active == active) return;
    g_m.tim2_hooks[id].active = active;
    // The active list keeps the order the hooks were added in, so that a run does not depend
    // on the order models start moving in.
    g_m.active_hook_count = 0;
    for (int i = 0; i < g_m.tim2_hook_count; ++i)
        if (g_m.tim2_hooks[i].active) g_m.active_hooks[g_m.active_hook_count++] = i;
}

int register_irq(IrqHandler handler) {
    if (g_m.irq_count >= kMaxIrqLines) std::abort();
    g_m.irq_handlers[g_m.irq_count] = handler;
    return g_m.irq_count++;
}

void raise_irq(int line) {
    if (line < 0 || line >= g_m.irq_count) return;
    if ((g_m.irq_pending & (1u << line)) == 0) {
        g_m.irq_pending |= 1u << line;
        g_m.irq_order[g_m.irq_order_len++] = line;
    }
    // Delivered at once unless masked or already inside an interrupt (then on its way out).
    if (!g_m.masked && g_m.isr_depth == 0 && g_m.running && !g_m.dispatching) {
        deliver_pending();
        kernel_preempt_point();
    }
}

Fiber* boot_fiber() {
    return &g_m.boot_ctx;
}

void advance_until(uint64_t limit) {
    if (g_stop_async) stop_board(BOARD_EXIT_STOP);
    uint64_t t = next_event_time();
    if (g_horizon_fn != nullptr) t = hold_at_horizon(t, limit);
    if (g_m.until != 0 && t > g_m.until && limit > g_m.until) {
        g_m.now = g_m.until;
        stop_board(BOARD_EXIT_STOP);
    }
    if (t > limit) {
        g_m.now = limit;
        return;
    }
    if (t == kNever) {
        std::fprintf(stderr, "solvane: the board waits for an event that can never come\n");
        stop_board(70);
    }
    if ((t == g_m.next_tim2 || t == g_m.next_systick) && run_timer_stretch(limit)) return;
    g_m.now = t;
    dispatch_due();
    if (g_m.isr_depth == 0) kernel_preempt_point();
}

void idle_loop() {
    kernel_preempt_point();
    for (;;) advance_until(kNever);
}

bool irq_masked() {
    return g_m.masked;
}
void set_irq_masked(bool masked) {
    g_m.masked = masked;
    if (!masked && g_m.isr_depth == 0 && g_m.running) {
        if (!g_m.dispatching) deliver_pending();
        kernel_preempt_point();
    }
}
int isr_depth() {
    return g_m.isr_depth;
}

void set_systick(uint64_t period_us, void (*handler)()) {
    g_m.systick_period = period_us;
    g_m.systick_handler = handler;
    g_m.next_systick = period_us ? g_m.now + period_us : kNever;
}

void set_tim2(uint64_t period_us, void (*handler)()) {
    g_m.tim2_period = period_us;
    g_m.tim2_handler = handler;
    g_m.next_tim2 = period_us ? g_m.now + period_us : kNever;
}

void on_every_boot(BootFn fn) {
    int* n;
    BootFn* fns = boot_fns(&n);
    if (*n < 32) fns[(*n)++] = fn;
}

void on_power_off(void (*fn)()) {
    int* n;
    BootFn* fns = power_off_fns(&n);
    if (*n >= 32) {
        std::fprintf(stderr, "solvane: too many power-off functions\n");
        std::abort();
    }
    fns[(*n)++] = fn;
}

void set_time_mirror(uint64_t* mirror) {
    g_time_mirror = mirror;
}

void at_board_exit(void (*fn)(int)) {
    if (g_m.exit_fn_count < 16) g_m.exit_fns[g_m.exit_fn_count++] = fn;
}

void stop_board(int exit_code) {
    g_m.exit_code = exit_code;
    run_exit_fns(exit_code);
    if (!g_m.running) std::exit(exit_code);
    fiber_switch(&g_m.dead_ctx, &g_m.host_ctx);
    std::abort();  // never resumed
}

void reset_board(uint32_t cause_flags) {
    reset_flags_latch() |= cause_flags;
    stop_board(BOARD_EXIT_RESET);
}

void request_stop_async() {
    g_stop_async = 1;
}

void set_supervisor_time(uint64_t now) {
    g_m.now = now;
}

int run_board_in_process(FirmwareMain firmware_main, const MachineOptions& opts) {
    return boot_once(firmware_main, opts, nullptr, nullptr);
}

void set_time_horizon(uint64_t horizon, HorizonFn fn, void* ctx) {
    g_horizon = fn != nullptr ? horizon : kNever;
    g_horizon_fn = fn;
    g_horizon_ctx = ctx;
}

void start_boot_at(uint64_t at_us) {
    if (g_m.running || at_us < g_m.now) {
        std::fprintf(stderr, "solvane: a boot can only start later, and before it runs\n");
        std::abort();
    }
    g_m.now = at_us;
    if (g_m.speed > 0) {
        g_m.pace_next = at_us;
        g_m.pace_virtual_start = at_us;
        clock_gettime(CLOCK_MONOTONIC, &g_m.pace_wall_start);
    }
}

}  // namespace host
