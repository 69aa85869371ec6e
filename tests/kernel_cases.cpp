#include "tests/kernel_cases.h"

#include "platform.h"

namespace kernel_cases {
namespace {

char g_log[512];
uint32_t g_len = 0;

void put(const char* s) {
    while (*s && g_len + 1 < sizeof g_log) g_log[g_len++] = *s++;
    g_log[g_len] = 0;
}

void put_number(uint32_t v) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    char s[2] = {0, 0};
    while (n) {
        s[0] = digits[--n];
        put(s);
    }
}

// "<what>@<tick> "
void note(const char* what) {
    put(what);
    put("@");
    put_number(OSTimeGet());
    put(" ");
}
// "<what><value> ", without the time: for what the ports count differently in time.
void note_value(const char* what, uint32_t value) {
    put(what);
    put_number(value);
    put(" ");
}
void note(const char* what, uint32_t value) {
    put(what);
    put_number(value);
    put("@");
    put_number(OSTimeGet());
    put(" ");
}

// The port's own tick: a task it wakes has to preempt at the tick (the interrupt's exit).
void start_tick() {
    OS_CPU_TickInit(CORE_CLOCK_HZ / OS_TICKS_PER_SEC - 1, CORE_CLOCK_HZ);
}

OS_STK g_stk[6][256];
OS_STK* top(int i) {
    return &g_stk[i][255];
}

// ---- priority order ----------------------------------------------------------------------------

void order_task(void* arg) {
    note(static_cast<const char*>(arg));
    for (;;) OSTimeDly(1000);
}

void order_setup() {
    start_tick();
    static const char* const names[] = {"T20", "T5", "T12", "T40"};
    static const INT8U prios[] = {20, 5, 12, 40};
    for (int i = 0; i < 4; ++i)
        OSTaskCreate(order_task, const_cast<char*>(names[i]), top(i), prios[i]);
}

// ---- preemption at a tick and the scheduler lock ----------------------------------------------

bool g_lock_scheduler = false;

void busy_low(void*) {
    note("low-start");
    if (g_lock_scheduler) OSSchedLock();
    platform_busy_wait_us(5000);
    if (g_lock_scheduler) OSSchedUnlock();
    note("low-end");
    for (;;) OSTimeDly(1000);
}

void wake_high(void*) {
    OSTimeDly(2);
    note("high");
    for (;;) OSTimeDly(1000);
}

void preempt_setup() {
    start_tick();
    OSTaskCreate(busy_low, nullptr, top(0), 30);
    OSTaskCreate(wake_high, nullptr, top(1), 10);
}

void preempt_setup_plain() {
    g_lock_scheduler = false;
    preempt_setup();
}
void preempt_setup_locked() {
    g_lock_scheduler = true;
    preempt_setup();
}

// ---- critical sections -----------------------------------------------------------------------

volatile uint32_t g_tim2_count = 0;

void count_tim2() {
    g_tim2_count = g_tim2_count + 1;
}

void critical_task(void*) {
    OSTimeDly(1);
    OS_CPU_SR cpu_sr = 0;
    const INT32U ticks_before = OSTimeGet();
    const uint32_t tim2_before = g_tim2_count;
    OS_ENTER_CRITICAL();
    platform_busy_wait_us(5000);
    const INT32U ticks_inside = OSTimeGet();
    const uint32_t tim2_inside = g_tim2_count;
    OS_EXIT_CRITICAL();
    note_value("ticks-inside=", ticks_inside - ticks_before);
    note_value("tim2-inside=", tim2_inside - tim2_before);
    // A pending interrupt is taken once when the section ends, not once per period missed.
    note_value("tim2-after=", g_tim2_count - tim2_before);
    note_value("ticks-after-at-most-1=", OSTimeGet() - ticks_before <= 1 ? 1u : 0u);
    for (;;) OSTimeDly(1000);
}

void critical_setup() {
    g_tim2_count = 0;
    start_tick();
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, count_tim2);
    OSTaskCreate(critical_task, nullptr, top(0), 30);
}

// ---- mutex priority inheritance ----------------------------------------------------------

OS_EVENT* g_mutex = nullptr;

void mutex_low(void*) {
    INT8U err;
    OSMutexPend(g_mutex, 0, &err);
    note("low-has");
    platform_busy_wait_us(10000);  // holds the mutex while working
    note("low-prio=", OSTaskCurrentPrio(30));
    OSMutexPost(g_mutex);
    note("low-done-prio=", OSTaskCurrentPrio(30));
    for (;;) OSTimeDly(1000);
}

void mutex_high(void*) {
    OSTimeDly(2);
    INT8U err;
    note("high-wants");
    OSMutexPend(g_mutex, 0, &err);
    note("high-has");
    OSMutexPost(g_mutex);
    for (;;) OSTimeDly(1000);
}

void mutex_medium(void*) {
    OSTimeDly(3);
    note("medium");  // must not get in between while the low task holds what high waits for
    for (;;) OSTimeDly(1000);
}

void mutex_timeout(void*) {
    OSTimeDly(4);
    INT8U err = 0;
    OSMutexPend(g_mutex, 3, &err);
    note("timeout-err=", err);
    for (;;) OSTimeDly(1000);
}

void mutex_setup() {
    start_tick();
    INT8U err;
    g_mutex = OSMutexCreate(13, &err);
    OSTaskCreate(mutex_low, nullptr, top(0), 30);
    OSTaskCreate(mutex_high, nullptr, top(1), 20);
    OSTaskCreate(mutex_medium, nullptr, top(2), 25);
    OSTaskCreate(mutex_timeout, nullptr, top(3), 11);
}

// ---- nested mutexes --------------------------------------------------------------------------
// The firmware's order: the outer mutex (13), then the inner one (14) inside it, released inner
// first. A more urgent task waiting for the outer mutex keeps the owner raised until the outer
// one is released, whatever it releases before.

OS_EVENT* g_outer = nullptr;
OS_EVENT* g_inner = nullptr;

void nested_owner(void*) {
    INT8U err;
    OSMutexPend(g_outer, 0, &err);
    OSMutexPend(g_inner, 0, &err);
    note("A-has-both");
    platform_busy_wait_us(4000);
    OSMutexPost(g_inner);
    note("A-posted-inner-prio=", OSTaskCurrentPrio(30));
    platform_busy_wait_us(4000);
    OSMutexPost(g_outer);
    note("A-posted-outer-prio=", OSTaskCurrentPrio(30));
    for (;;) OSTimeDly(1000);
}

void nested_waiter(void*) {
    OSTimeDly(2);
    INT8U err;
    note("B-wants-outer");
    OSMutexPend(g_outer, 0, &err);
    note("B-has-outer");
    OSMutexPost(g_outer);
    for (;;) OSTimeDly(1000);
}

void nested_middle(void*) {
    OSTimeDly(3);
    note("M-runs");  // not before B has had the outer mutex
    for (;;) OSTimeDly(1000);
}

void nested_setup() {
    start_tick();
    INT8U err;
    g_outer = OSMutexCreate(13, &err);
    g_inner = OSMutexCreate(14, &err);
    OSTaskCreate(nested_owner, nullptr, top(0), 30);
    OSTaskCreate(nested_waiter, nullptr, top(1), 8);
    OSTaskCreate(nested_middle, nullptr, top(2), 27);
}

// An owner raised for a waiter that has since given up drops to its base priority when it
// releases, and a task it kept from running runs at once, not at the next tick.

void dropped_owner(void*) {
    INT8U err;
    OSMutexPend(g_mutex, 0, &err);
    platform_busy_wait_us(5000);
    note("A-holds-prio=", OSTaskCurrentPrio(30));
    OSMutexPost(g_mutex);
    note("A-posted-prio=", OSTaskCurrentPrio(30));
    for (;;) OSTimeDly(1000);
}

void giving_up_waiter(void*) {
    OSTimeDly(1);
    INT8U err = 0;
    OSMutexPend(g_mutex, 2, &err);
    note("B-err=", err);
    for (;;) OSTimeDly(1000);
}

void dropped_setup() {
    start_tick();
    INT8U err;
    g_mutex = OSMutexCreate(13, &err);
    OSTaskCreate(dropped_owner, nullptr, top(0), 30);
    OSTaskCreate(giving_up_waiter, nullptr, top(1), 8);
    OSTaskCreate(nested_middle, nullptr, top(2), 27);
}

// ---- floating point across switches -----------------------------------------------------------
// Two tasks keep sixteen floats live across calls, so that they sit in the registers a callee
// preserves, while the other task runs its own through them: the low task through preemptions
// at the tick in the middle of its work, the high task through its own sleeps. Each result must
// equal the same chain computed before the kernel started.

using Pause = void (*)();

#define FPU_STEP(x, y) x = x * 0.75f + y * 0.25f + 0.5f
float fpu_chain(float seed, int rounds, Pause pause) {
    float a = seed, b = seed + 1, c = seed + 2, d = seed + 3, e = seed + 4, f = seed + 5,
          g = seed + 6, h = seed + 7, i = seed + 8, j = seed + 9, k = seed + 10, l = seed + 11,
          m = seed + 12, n = seed + 13, o = seed + 14, p = seed + 15;
    for (int r = 0; r < rounds; ++r) {
        FPU_STEP(a, b);
        FPU_STEP(b, c);
        FPU_STEP(c, d);
        FPU_STEP(d, e);
        FPU_STEP(e, f);
        FPU_STEP(f, g);
        FPU_STEP(g, h);
        FPU_STEP(h, i);
        FPU_STEP(i, j);
        FPU_STEP(j, k);
        FPU_STEP(k, l);
        FPU_STEP(l, m);
        FPU_STEP(m, n);
        FPU_STEP(n, o);
        FPU_STEP(o, p);
        FPU_STEP(p, a);
        pause();
    }
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * k +
           12 * l + 13 * m + 14 * n + 15 * o + 16 * p;
}
#undef FPU_STEP

constexpr float kLowSeed = 1.0f, kHighSeed = -300.0f;
constexpr int kLowRounds = 200, kHighRounds = 3;
float g_low_expected, g_high_expected;
volatile bool g_low_done;
volatile uint32_t g_high_passes, g_high_wrong;

void no_pause() {}
void busy_pause() {
    platform_busy_wait_us(100);
}
void sleep_pause() {
    OSTimeDly(1);
}

void fpu_low(void*) {
    const float got = fpu_chain(kLowSeed, kLowRounds, busy_pause);
    g_low_done = true;
    note_value("low-intact=", got == g_low_expected ? 1u : 0u);
    note_value("high-passes-meanwhile-at-least-3=", g_high_passes >= 3 ? 1u : 0u);
    note_value("high-wrong=", g_high_wrong);
    for (;;) OSTimeDly(1000);
}

void fpu_high(void*) {
    while (!g_low_done) {
        OSTimeDly(1);
        if (fpu_chain(kHighSeed, kHighRounds, sleep_pause) != g_high_expected)
            g_high_wrong = g_high_wrong + 1;
        g_high_passes = g_high_passes + 1;
    }
    for (;;) OSTimeDly(1000);
}

void fpu_setup() {
    g_low_expected = fpu_chain(kLowSeed, kLowRounds, no_pause);
    g_high_expected = fpu_chain(kHighSeed, kHighRounds, no_pause);
    g_low_done = false;
    g_high_passes = 0;
    g_high_wrong = 0;
    start_tick();
    OSTaskCreate(fpu_low, nullptr, top(0), 30);
    OSTaskCreate(fpu_high, nullptr, top(1), 10);
}

// ---- task delete -------------------------------------------------------------------------------

void deleted_task(void*) {
    for (;;) {
        note("victim");
        OSTimeDly(2);
    }
}

void deleting_task(void*) {
    OSTimeDly(3);
    note("del=", OSTaskDel(22));
    note("again=", OSTaskDel(22));
    // A task that deletes itself never runs again; the next one in line does.
    OSTaskDel(OS_PRIO_SELF);
    note("never");
}

void after_task(void*) {
    note("after");
    for (;;) OSTimeDly(1000);
}

void delete_setup() {
    start_tick();
    OSTaskCreate(deleted_task, nullptr, top(0), 22);
    OSTaskCreate(deleting_task, nullptr, top(1), 21);
    OSTaskCreate(after_task, nullptr, top(2), 23);
}

}  // namespace

const Case kCases[] = {
    {"ReadyTasksRunInPriorityOrder", order_setup, 10, "T5@0 T12@0 T20@0 T40@0 "},
    {"TaskWokenByTickPreemptsBusyLowerTask", preempt_setup_plain, 20,
     "low-start@0 high@2 low-end@5 "},
    {"SchedulerLockDefersPreemptionButNotTicks", preempt_setup_locked, 20,
     // The high task became ready at 2 ms but runs only when the lock is released.
     "low-start@0 high@5 low-end@5 "},
    {"CriticalSectionHoldsInterruptsOff", critical_setup, 20,
     "ticks-inside=0 tim2-inside=0 tim2-after=1 ticks-after-at-most-1=1 "},
    {"MutexOwnerInheritsPriorityUntilItReleases", mutex_setup, 30,
     "low-has@0 high-wants@2 timeout-err=10@7 low-prio=13@10 high-has@10 medium@10 "
     "low-done-prio=30@10 "},
    {"NestedMutexesKeepTheOuterInheritanceUntilItsRelease", nested_setup, 20,
     "A-has-both@0 B-wants-outer@2 A-posted-inner-prio=13@4 B-has-outer@8 M-runs@8 "
     "A-posted-outer-prio=30@8 "},
    {"OwnerDroppedAtReleaseYieldsAtOnce", dropped_setup, 20,
     "B-err=10@3 A-holds-prio=13@5 M-runs@5 A-posted-prio=30@5 "},
    {"FloatingPointStateSurvivesSwitches", fpu_setup, 40,
     "low-intact=1 high-passes-meanwhile-at-least-3=1 high-wrong=0 "},
    {"DeletedTasksNeverRunAgain", delete_setup, 12,
     "victim@0 after@0 victim@2 del=0@3 again=67@3 "},
};
const int kCaseCount = sizeof kCases / sizeof kCases[0];

const char* log() {
    return g_log;
}

void clear_log() {
    g_len = 0;
    g_log[0] = 0;
}

const char* check_mutex_creation() {
    OSInit();
    INT8U err = 0;
    if (OSMutexCreate(13, &err) == nullptr || err != OS_ERR_NONE) return "first mutex at 13";
    if (OSMutexCreate(13, &err) != nullptr || err != OS_ERR_PRIO_EXIST) return "second at 13";
    if (OSTaskCreate(order_task, nullptr, top(0), 13) != OS_ERR_PRIO_EXIST)
        return "task at a mutex's priority";
    if (OSTaskCreate(order_task, nullptr, top(0), 64) != OS_ERR_PRIO_INVALID)
        return "task at priority 64";
    OSInit();
    return nullptr;
}

}  // namespace kernel_cases
