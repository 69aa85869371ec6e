// The kernel's portable core: task records, the ready set, delays, mutexes with priority
// inheritance, the scheduler lock and interrupt nesting. It knows nothing of the machine: the
// execution contexts and the moment of a switch belong to the port (os_port.h).
#include "kernel/os_port.h"

BOOLEAN OSRunning = 0;
INT8U OSIntNesting = 0;
INT8U OSLockNesting = 0;

int os_cur_id = OS_IDLE_ID;
int os_next_id = OS_IDLE_ID;
OsTaskStat os_task_stat[OS_MAX_TASKS];

struct os_event {
    bool used;
    int owner;         // task id (base priority) or -1
    INT8U pip;         // priority-inheritance priority
    uint64_t waiters;  // bit per task id
};

namespace {

constexpr int kMaxEvents = 16;

enum : uint8_t { kDelayed = 1, kPendMutex = 2 };

struct Tcb {
    bool exists;
    INT8U base_prio;
    INT8U prio;     // current, raised while it holds a contended mutex
    uint8_t state;  // 0 = ready
    INT32U dly;
    os_event* pend;
    bool timed_out;
};

Tcb g_tcb[OS_MAX_TASKS];
bool g_reserved[OS_MAX_TASKS];  // priorities held by mutexes for inheritance
os_event g_events[kMaxEvents];
INT32U g_time = 0;

// Tasks in creation order, so that the tick visits only those that exist.
int8_t g_task_ids[OS_MAX_TASKS];
int g_task_count = 0;

// Ready set indexed by current priority: finding the task to run is one bit scan.
uint64_t g_ready = 0;
int8_t g_id_at_prio[OS_MAX_TASKS];

// Interrupt handlers that entered the kernel, or any handler at all: no task-level call.
bool in_interrupt() {
    return OSIntNesting > 0 || os_port::in_isr();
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
    return g_ready ? g_id_at_prio[os_port::highest(g_ready)] : OS_IDLE_ID;
}

// Runs `fn` inside the core's own critical section.
struct Critical {
    OS_CPU_SR sr;
    Critical() : sr(os_port::enter()) {}
    ~Critical() { os_port::exit(sr); }
    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;
};

}  // namespace

void os_sched() {
    if (!OSRunning || OSIntNesting > 0 || OSLockNesting > 0) return;
    Critical cs;
    os_next_id = highest_ready();
    if (os_next_id != os_cur_id) os_port::switch_request();
}

uint64_t os_ready_set() {
    return g_ready;
}

void OSInit() {
    for (auto& t : g_tcb) t = Tcb{};
    for (auto& r : g_reserved) r = false;
    for (auto& e : g_events) e = os_event{};
    for (auto& i : g_id_at_prio) i = -1;
    for (auto& s : os_task_stat) s = OsTaskStat{};
    g_task_count = 0;
    g_ready = 0;
    os_cur_id = OS_IDLE_ID;
    os_next_id = OS_IDLE_ID;
    g_time = 0;
    OSRunning = 0;
    OSIntNesting = 0;
    OSLockNesting = 0;
}

void OSStart() {
    OSRunning = 1;
    os_port::start();
}

void OSStatInit() {
    OSTimeDly(2);
    OSTimeDly(OS_TICKS_PER_SEC / 10);
}

INT8U OSTaskCreate(void (*task)(void*), void* p_arg, OS_STK* ptos, INT8U prio) {
    if (prio > OS_LOWEST_PRIO) return OS_ERR_PRIO_INVALID;
    if (in_interrupt()) return OS_ERR_CREATE_ISR;
    {
        Critical cs;
        if (g_tcb[prio].exists || g_reserved[prio]) return OS_ERR_PRIO_EXIST;
        Tcb& t = g_tcb[prio];
        t = Tcb{};
        t.exists = true;
        t.base_prio = prio;
        t.prio = prio;
        os_task_stat[prio] = OsTaskStat{};
        os_port::task_init(prio, task, p_arg, ptos);
        g_id_at_prio[prio] = static_cast<int8_t>(prio);
        set_state(t, 0);
        bool listed = false;
        for (int i = 0; i < g_task_count; ++i) listed |= g_task_ids[i] == prio;
        if (!listed) g_task_ids[g_task_count++] = static_cast<int8_t>(prio);
    }
    os_sched();
    return OS_ERR_NONE;
}

INT8U OSTaskDel(INT8U prio) {
    if (in_interrupt()) return OS_ERR_TASK_DEL_ISR;
    {
        Critical cs;
        int id = -1;
        if (prio == OS_PRIO_SELF) {
            id = os_cur_id;
        } else if (prio <= OS_LOWEST_PRIO) {
            for (int i = 0; i < OS_MAX_TASKS; ++i)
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
        os_port::task_deleted(id);
    }
    os_sched();
    return OS_ERR_NONE;
}

INT8U OSTaskCurrentPrio(INT8U base_prio) {
    if (base_prio >= OS_MAX_TASKS || !g_tcb[base_prio].exists) return 0xFF;
    return g_tcb[base_prio].prio;
}

INT8U OSTaskStkChk(INT8U prio, OS_STK_DATA* p_stk_data) {
    if (prio > OS_LOWEST_PRIO) return OS_ERR_PRIO_INVALID;
    if (!g_tcb[prio].exists) return OS_ERR_TASK_NOT_EXIST;
    uint32_t used = 0, free = 0;
    if (!os_port::stack_check(prio, &used, &free)) return OS_ERR_TASK_OPT;
    p_stk_data->OSUsed = used;
    p_stk_data->OSFree = free;
    return OS_ERR_NONE;
}

void OSTimeDly(INT32U ticks) {
    if (in_interrupt() || OSLockNesting > 0) return;
    if (ticks == 0 || os_cur_id < 0) return;
    {
        Critical cs;
        Tcb& t = g_tcb[os_cur_id];
        ++os_task_stat[os_cur_id].delays;
        os_task_stat[os_cur_id].last_delay = ticks;
        t.dly = ticks;
        set_state(t, t.state | kDelayed);
    }
    os_sched();
}

INT32U OSTimeGet() {
    return g_time;
}

void OSTimeTick() {
    Critical cs;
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
    if (in_interrupt()) {
        *perr = OS_ERR_CREATE_ISR;
        return nullptr;
    }
    if (prio > OS_LOWEST_PRIO) {
        *perr = OS_ERR_PRIO_INVALID;
        return nullptr;
    }
    Critical cs;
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
    if (in_interrupt()) {
        *perr = OS_ERR_PEND_ISR;
        return;
    }
    if (OSLockNesting > 0) {
        *perr = OS_ERR_PEND_LOCKED;
        return;
    }
    if (os_cur_id < 0) {  // before the kernel runs there is nobody to wait for
        *perr = OS_ERR_NONE;
        return;
    }
    Tcb& self = g_tcb[os_cur_id];
    {
        Critical cs;
        if (pevent->owner < 0) {
            pevent->owner = os_cur_id;
            *perr = OS_ERR_NONE;
            return;
        }
        Tcb& owner = g_tcb[pevent->owner];
        // Raise the owner to the inheritance priority when a more urgent task has to wait for
        // it.
        if (owner.prio > pevent->pip && owner.prio > self.prio) set_prio(owner, pevent->pip);
        set_state(self, self.state | kPendMutex);
        self.pend = pevent;
        self.timed_out = false;
        self.dly = timeout;
        pevent->waiters |= uint64_t{1} << os_cur_id;
    }
    os_sched();
    Critical cs;
    *perr = self.timed_out ? OS_ERR_TIMEOUT : OS_ERR_NONE;
    self.timed_out = false;
}

INT8U OSMutexPost(OS_EVENT* pevent) {
    if (pevent == nullptr) return OS_ERR_PEVENT_NULL;
    if (in_interrupt()) return OS_ERR_POST_ISR;
    bool reschedule = false;
    {
        Critical cs;
        if (os_cur_id < 0 && pevent->owner < 0) return OS_ERR_NONE;
        if (pevent->owner != os_cur_id) return OS_ERR_NOT_MUTEX_OWNER;
        Tcb& owner = g_tcb[os_cur_id];
        // Back to the base priority only when this mutex is what raised the owner: one that
        // still holds another mutex a more urgent task waits for keeps that mutex's priority
        // until it releases that one too (the log mutex around the clock mutex).
        if (owner.prio == pevent->pip) {
            set_prio(owner, owner.base_prio);
            reschedule = true;  // a task it kept waiting may run now
        }
        pevent->owner = -1;
        if (pevent->waiters != 0) {
            int best = -1;
            for (int i = 0; i < OS_MAX_TASKS; ++i) {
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
            reschedule = true;
        }
    }
    if (reschedule) os_sched();
    return OS_ERR_NONE;
}

void OSSchedLock() {
    if (!OSRunning || OSIntNesting > 0) return;
    Critical cs;
    if (OSLockNesting < 255) ++OSLockNesting;
}

void OSSchedUnlock() {
    if (!OSRunning || OSIntNesting > 0 || OSLockNesting == 0) return;
    bool now_unlocked;
    {
        Critical cs;
        now_unlocked = --OSLockNesting == 0;
    }
    if (now_unlocked) os_sched();
}

void OSIntEnter() {
    if (OSRunning && OSIntNesting < 255) ++OSIntNesting;
}

void OSIntExit() {
    if (!OSRunning) return;
    Critical cs;
    if (OSIntNesting > 0) --OSIntNesting;
    // The switch itself happens once the interrupt has fully returned: the port's deferred
    // switch.
    if (OSIntNesting == 0 && OSLockNesting == 0) {
        os_next_id = highest_ready();
        if (os_next_id != os_cur_id) os_port::int_switch_request();
    }
}
