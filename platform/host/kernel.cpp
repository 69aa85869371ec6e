// The real-time kernel on the virtual-time machine, with the board kernel's semantics: fixed
// distinct priorities (lower number = higher priority), the highest-priority ready task runs,
// delays in ticks, mutexes with priority inheritance to a reserved priority, scheduler lock,
// critical sections that hold every interrupt off.
#include <cstdio>
#include <cstdlib>

#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/platform.h"

BOOLEAN OSRunning = 0;
INT8U OSIntNesting = 0;
INT8U OSLockNesting = 0;

struct os_event {
    bool used;
    int owner;         // task id (base priority) or -1
    INT8U pip;         // priority-inheritance priority
    uint64_t waiters;  // bit per task id
};

namespace {

constexpr int kMaxTasks = 64;
constexpr int kMaxEvents = 16;
constexpr INT8U kPrioSelf = 0xFF;
constexpr size_t kTaskStackSize = 256u * 1024u;  // host stacks; the board's are far smaller

enum : uint8_t { kDelayed = 1, kPendMutex = 2 };

struct Tcb {
    bool exists;
    INT8U base_prio;
    INT8U prio;     // current, raised while it holds a contended mutex
    uint8_t state;  // 0 = ready
    INT32U dly;
    os_event* pend;
    bool timed_out;
    host::Fiber fiber;
};

Tcb g_tcb[kMaxTasks];
bool g_reserved[kMaxTasks];  // priorities held by mutexes for inheritance
os_event g_events[kMaxEvents];
int g_cur = -1;  // running task id, -1 = the board's main/idle context
INT32U g_time = 0;
alignas(64) unsigned char g_stacks[kMaxTasks][kTaskStackSize];

host::SwitchObserver g_switch_observer = nullptr;

// Tasks in creation order, so the tick visits only those that exist.
int8_t g_task_ids[kMaxTasks];
int g_task_count = 0;

// Ready set indexed by current priority, as the board kernel keeps it: finding the task to
// run is one bit scan.
uint64_t g_ready = 0;
int8_t g_id_at_prio[kMaxTasks];

host::Fiber* fiber_of(int id) {
    return id < 0 ? host::boot_fiber() : &g_tcb[id].fiber;
}

void set_state(Tcb& t, uint8_t state) {
    t.state = state;
    const uint64_t bit = uint64_t{1} << t.prio;
    if (t.exists && state == 0)
        g_ready |= bit;
    else
        g_ready &= ~bit;
}

void set_prio(Tcb& t, INT8U prio) {
    g_ready &= ~(uint64_t{1} << t.prio);
    g_id_at_prio[t.prio] = -1;
    t.prio = prio;
    g_id_at_prio[prio] = static_cast<int8_t>(t.base_prio);
    set_state(t, t.state);
}

int highest_ready() {
    return g_ready ? g_id_at_prio[__builtin_ctzll(g_ready)] : -1;
}

void switch_to(int next) {
    if (next == g_cur) return;
    int prev = g_cur;
    g_cur = next;
    if (g_switch_observer) g_switch_observer(next);
    host::fiber_switch(fiber_of(prev), fiber_of(next));
}

// Task-level rescheduling.
void os_sched() {
    if (!OSRunning || OSIntNesting > 0 || OSLockNesting > 0 || host::isr_depth() > 0 ||
        host::irq_masked())
        return;
    switch_to(highest_ready());
}

}  // namespace

namespace host {
void kernel_preempt_point() {
    os_sched();
}
bool kernel_running() {
    return OSRunning != 0;
}
void set_switch_observer(SwitchObserver fn) {
    g_switch_observer = fn;
}
uint64_t kernel_ready_set() {
    return g_ready;
}
}  // namespace host

namespace {
// A fresh process: no tasks, nothing observing the switches.
void on_power_off() {
    OSInit();
    g_switch_observer = nullptr;
}
[[maybe_unused]] const bool registered = (host::on_power_off(on_power_off), true);
}  // namespace

void OSInit() {
    for (auto& t : g_tcb) t = Tcb{};
    for (auto& r : g_reserved) r = false;
    for (auto& e : g_events) e = os_event{};
    for (auto& i : g_id_at_prio) i = -1;
    g_task_count = 0;
    g_ready = 0;
    g_cur = -1;
    g_time = 0;
    OSRunning = 0;
    OSIntNesting = 0;
    OSLockNesting = 0;
}

void OSStart() {
    OSRunning = 1;
    // The first switch into a task enables interrupts, which stay masked from the hand-over by
    // the boot loader until here.
    host::set_irq_masked(false);
    host::idle_loop();
}

void OSStatInit() {
    OSTimeDly(2);
    OSTimeDly(OS_TICKS_PER_SEC / 10);
}

INT8U OSTaskCreate(void (*task)(void*), void* p_arg, OS_STK* ptos, INT8U prio) {
    (void)ptos;  // the board stack; host tasks run on host-sized stacks
    if (prio > OS_LOWEST_PRIO) return OS_ERR_PRIO_INVALID;
    if (OSIntNesting > 0 || host::isr_depth() > 0) return OS_ERR_CREATE_ISR;
    if (g_tcb[prio].exists || g_reserved[prio]) return OS_ERR_PRIO_EXIST;
    Tcb& t = g_tcb[prio];
    t = Tcb{};
    t.exists = true;
    t.base_prio = prio;
    t.prio = prio;
    g_id_at_prio[prio] = static_cast<int8_t>(prio);
    set_state(t, 0);
    bool listed = false;
    for (int i = 0; i < g_task_count; ++i) listed |= g_task_ids[i] == prio;
    if (!listed) g_task_ids[g_task_count++] = static_cast<int8_t>(prio);
    host::fiber_init(&t.fiber, g_stacks[prio], kTaskStackSize, task, p_arg);
    os_sched();
    return OS_ERR_NONE;
}

INT8U OSTaskDel(INT8U prio) {
    if (OSIntNesting > 0 || host::isr_depth() > 0) return OS_ERR_TASK_DEL_ISR;
    int id = -1;
    if (prio == kPrioSelf) {
        id = g_cur;
    } else if (prio <= OS_LOWEST_PRIO) {
        for (int i = 0; i < kMaxTasks; ++i)
            if (g_tcb[i].exists && g_tcb[i].prio == prio) id = i;
    } else {
        return OS_ERR_PRIO_INVALID;
    }
    if (id < 0) return OS_ERR_TASK_NOT_EXIST;
    Tcb& t = g_tcb[id];
    if (t.pend) t.pend->waiters &= ~(uint64_t{1} << id);
    t.exists = false;
    set_state(t, t.state);
    g_id_at_prio[t.prio] = -1;
    os_sched();
    return OS_ERR_NONE;
}

INT8U OSTaskCurrentPrio(INT8U base_prio) {
    if (base_prio >= kMaxTasks || !g_tcb[base_prio].exists) return 0xFF;
    return g_tcb[base_prio].prio;
}

void OSTimeDly(INT32U ticks) {
    if (OSIntNesting > 0 || host::isr_depth() > 0 || OSLockNesting > 0) return;
    if (ticks == 0 || g_cur < 0) return;
    Tcb& t = g_tcb[g_cur];
    t.dly = ticks;
    set_state(t, t.state | kDelayed);
    os_sched();
}

INT32U OSTimeGet() {
    return g_time;
}

void OSTimeTick() {
    ++g_time;
    for (int i = 0; i < g_task_count; ++i) {
        Tcb& t = g_tcb[g_task_ids[i]];
        if (!t.exists || t.dly == 0) continue;
        if (--t.dly == 0) {
            if (t.state & kPendMutex) {
                t.pend->waiters &= ~(uint64_t{1} << t.base_prio);
                t.pend = nullptr;
                t.timed_out = true;
            }
            set_state(t, 0);
        }
    }
}

OS_EVENT* OSMutexCreate(INT8U prio, INT8U* perr) {
    if (OSIntNesting > 0 || host::isr_depth() > 0) {
        *perr = OS_ERR_CREATE_ISR;
        return nullptr;
    }
    if (prio > OS_LOWEST_PRIO) {
        *perr = OS_ERR_PRIO_INVALID;
        return nullptr;
    }
    if (g_tcb[prio].exists || g_reserved[prio]) {
        *perr = OS_ERR_PRIO_EXIST;
        return nullptr;
    }
    for (auto& e : g_events) {
        if (!e.used) {
            e = os_event{true, -1, prio, 0};
            g_reserved[prio] = true;
            *perr = OS_ERR_NONE;
            return &e;
        }
    }
    *perr = OS_ERR_PEVENT_EXHAUSTED;
    return nullptr;
}

void OSMutexPend(OS_EVENT* pevent, INT32U timeout, INT8U* perr) {
    if (pevent == nullptr) {
        *perr = OS_ERR_PEVENT_NULL;
        return;
    }
    if (OSIntNesting > 0 || host::isr_depth() > 0) {
        *perr = OS_ERR_PEND_ISR;
        return;
    }
    if (OSLockNesting > 0) {
        *perr = OS_ERR_PEND_LOCKED;
        return;
    }
    if (g_cur < 0) {  // before the kernel runs there is nobody to wait for
        *perr = OS_ERR_NONE;
        return;
    }
    if (pevent->owner < 0) {
        pevent->owner = g_cur;
        *perr = OS_ERR_NONE;
        return;
    }
    Tcb& self = g_tcb[g_cur];
    Tcb& owner = g_tcb[pevent->owner];
    // Raise the owner to the inheritance priority when a more urgent task has to wait for it.
    if (owner.prio > pevent->pip && owner.prio > self.prio) set_prio(owner, pevent->pip);
    set_state(self, self.state | kPendMutex);
    self.pend = pevent;
    self.timed_out = false;
    self.dly = timeout;
    pevent->waiters |= uint64_t{1} << g_cur;
    os_sched();
    *perr = self.timed_out ? OS_ERR_TIMEOUT : OS_ERR_NONE;
    self.timed_out = false;
}

INT8U OSMutexPost(OS_EVENT* pevent) {
    if (pevent == nullptr) return OS_ERR_PEVENT_NULL;
    if (OSIntNesting > 0 || host::isr_depth() > 0) return 5;  // OS_ERR_POST_ISR
    if (g_cur < 0 && pevent->owner < 0) return OS_ERR_NONE;
    if (pevent->owner != g_cur) return OS_ERR_NOT_MUTEX_OWNER;
    Tcb& owner = g_tcb[g_cur];
    if (owner.prio != owner.base_prio) set_prio(owner, owner.base_prio);
    pevent->owner = -1;
    if (pevent->waiters != 0) {
        int best = -1;
        for (int i = 0; i < kMaxTasks; ++i) {
            if ((pevent->waiters >> i) & 1u) {
                if (best < 0 || g_tcb[i].prio < g_tcb[best].prio) best = i;
            }
        }
        Tcb& next = g_tcb[best];
        pevent->waiters &= ~(uint64_t{1} << best);
        next.dly = 0;
        set_state(next, 0);
        next.pend = nullptr;
        pevent->owner = best;
        os_sched();
    }
    return OS_ERR_NONE;
}

void OSSchedLock() {
    if (OSRunning && OSIntNesting == 0 && OSLockNesting < 255) ++OSLockNesting;
}

void OSSchedUnlock() {
    if (!OSRunning || OSIntNesting > 0 || OSLockNesting == 0) return;
    if (--OSLockNesting == 0) os_sched();
}

void OSIntEnter() {
    if (OSRunning && OSIntNesting < 255) ++OSIntNesting;
}

void OSIntExit() {
    if (OSRunning && OSIntNesting > 0) --OSIntNesting;
    // The switch itself happens when the interrupt has fully returned (the machine's
    // preemption point), as the deferred context switch does on the board.
}

OS_CPU_SR OS_CPU_SR_Save() {
    OS_CPU_SR was = host::irq_masked() ? 1u : 0u;
    host::set_irq_masked(true);
    return was;
}

void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr) {
    host::set_irq_masked(cpu_sr != 0);
}
