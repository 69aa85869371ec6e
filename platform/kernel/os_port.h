// What the kernel core needs from the machine it runs on: the port contract. The core
// (os_core.cpp) keeps the task records, the ready set, delays, mutexes and the tick; a port
// keeps the execution contexts and decides when a requested switch can happen.
//
// Contexts are named by task id, the task's base priority (0..OS_LOWEST_PRIO), or OS_IDLE_ID
// for the context that runs while no task is ready.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int OS_MAX_TASKS = OS_LOWEST_PRIO + 1;
constexpr int OS_IDLE_ID = -1;

// The core's view of who runs: the port reads os_next_id when it switches and sets
// os_cur_id to it at the moment the new context starts running.
extern int os_cur_id;
extern int os_next_id;

// What each task did since it was created: passes that ended in a delay (with the length of
// the last one, in ticks) and the times it was switched in. Read by diagnostics and the
// emulator run; the kernel itself never looks at them.
struct OsTaskStat {
    uint32_t delays;
    uint32_t last_delay;
    uint32_t switches;
};
extern OsTaskStat os_task_stat[OS_MAX_TASKS];

namespace os_port {

// The core's own critical sections around its records. A port whose interrupts can arrive in
// the middle of kernel code masks them here; the virtual-time machine delivers interrupts
// only at its own points (busy-waits, host events), never inside a kernel call.
OS_CPU_SR enter();
void exit(OS_CPU_SR sr);

// True while an interrupt handler runs (whether or not it called OSIntEnter).
bool in_isr();

// Prepares the context of task `id` to start `task(arg)` on the stack whose last word is
// `ptos`, at the first switch to it.
void task_init(int id, void (*task)(void*), void* arg, OS_STK* ptos);
// The task `id` is gone: its context is never resumed.
void task_deleted(int id);

// Starts multitasking (OSRunning is set): the most urgent ready task, or the idle context,
// runs from here on. Never returns.
[[noreturn]] void start();

// A task-level switch to os_next_id, asked for by the core after it changed the ready set.
// The port switches at once when it can, or as soon as interrupts allow (the board pends its
// deferred switch exception; the host machine asks the core again at its preemption point).
void switch_request();
// The same at the end of the outermost interrupt handler (OSIntExit).
void int_switch_request();

// The most urgent priority in a non-empty ready set: one bit scan.
inline int highest(uint64_t ready) {
    return __builtin_ctzll(ready);
}

// Stack use of task `id` in bytes; false when the port keeps no measurable stack.
bool stack_check(int id, uint32_t* used, uint32_t* free);

}  // namespace os_port

// Core entry for a port: re-evaluates which task should run and asks the port to switch when
// it differs from the running one. Does nothing while the kernel does not run, inside an
// interrupt handler that entered the kernel, or under the scheduler lock.
void os_sched();
// Set of ready tasks by current priority (bit n: the task at priority n is ready).
uint64_t os_ready_set();
