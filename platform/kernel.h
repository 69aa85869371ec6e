// The real-time kernel: uC/OS-II names and semantics. Fixed, distinct priorities (a lower
// number is more urgent) from 0 to OS_LOWEST_PRIO; the most urgent ready task runs; delays
// count 1 ms ticks; mutexes raise their owner to a reserved priority while a more urgent task
// waits for them; the scheduler lock holds task switches off but not interrupts; interrupt
// handlers that may ready a task bracket themselves with OSIntEnter and OSIntExit.
//
// One portable core (platform/kernel/os_core.cpp) with one port per machine, each the file
// os_cpu.cpp of its machine's backend: platform/host/os_cpu.cpp, the host's fibres on the
// virtual-time machine, and platform/stm32f4/os_cpu.cpp, the Cortex-M4F's PendSV switch on the
// board.
#pragma once

#include <cstdint>

using BOOLEAN = uint8_t;
using INT8U = uint8_t;
using INT8S = int8_t;
using INT16U = uint16_t;
using INT32U = uint32_t;
using OS_STK = uint32_t;
using OS_CPU_SR = uint32_t;
struct os_event;
using OS_EVENT = os_event;

constexpr INT32U OS_TICKS_PER_SEC = 1000;
constexpr INT8U OS_LOWEST_PRIO = 63;
constexpr INT8U OS_PRIO_SELF = 0xFF;

constexpr INT8U OS_ERR_NONE = 0;
constexpr INT8U OS_ERR_PEND_ISR = 2;
constexpr INT8U OS_ERR_PEVENT_NULL = 4;
constexpr INT8U OS_ERR_POST_ISR = 5;
constexpr INT8U OS_ERR_TIMEOUT = 10;
constexpr INT8U OS_ERR_PEVENT_EXHAUSTED = 11;  // no free event control block
constexpr INT8U OS_ERR_PEND_LOCKED = 13;
constexpr INT8U OS_ERR_CREATE_ISR = 16;
constexpr INT8U OS_ERR_PRIO_EXIST = 40;
constexpr INT8U OS_ERR_PRIO_INVALID = 42;
constexpr INT8U OS_ERR_TASK_DEL_ISR = 64;
constexpr INT8U OS_ERR_TASK_NOT_EXIST = 67;
constexpr INT8U OS_ERR_NOT_MUTEX_OWNER = 100;
constexpr INT8U OS_ERR_PIP_LOWER = 120;
constexpr INT8U OS_ERR_TASK_OPT = 130;  // the port keeps no measurable stack for the task

extern BOOLEAN OSRunning;
extern INT8U OSIntNesting;
extern INT8U OSLockNesting;

void OSInit();
[[noreturn]] void OSStart();
void OSStatInit();
INT8U OSTaskCreate(void (*task)(void* p_arg), void* p_arg, OS_STK* ptos, INT8U prio);
INT8U OSTaskDel(INT8U prio);
void OSTimeDly(INT32U ticks);
INT32U OSTimeGet();
void OSTimeTick();
// The kernel's tick, set up by the port on its tick timer: the timer counts `clock_hz` and
// interrupts every `reload` + 1 counts at the lowest priority, and the port's entry for that
// interrupt advances the kernel's time once the kernel runs (before, it does nothing). Called
// again, it sets the tick up afresh.
void OS_CPU_TickInit(INT32U reload, INT32U clock_hz);
OS_EVENT* OSMutexCreate(INT8U prio, INT8U* perr);
void OSMutexPend(OS_EVENT* pevent, INT32U timeout, INT8U* perr);
INT8U OSMutexPost(OS_EVENT* pevent);
void OSSchedLock();
void OSSchedUnlock();
void OSIntEnter();
void OSIntExit();
// Current priority of the task at `prio` after inheritance (for diagnostics and tests); 0xFF
// when no task is there.
INT8U OSTaskCurrentPrio(INT8U base_prio);

// Stack use of the task created at `prio`, in bytes: what its deepest call reached and what
// it never touched. The board's port fills every task stack with a pattern before it runs;
// a port without such stacks answers OS_ERR_TASK_OPT.
struct OS_STK_DATA {
    INT32U OSFree;
    INT32U OSUsed;
};
INT8U OSTaskStkChk(INT8U prio, OS_STK_DATA* p_stk_data);

// Interrupt-state save and restore: a critical section holds every interrupt off.
OS_CPU_SR OS_CPU_SR_Save();
void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr);
#define OS_ENTER_CRITICAL() (cpu_sr = OS_CPU_SR_Save())
#define OS_EXIT_CRITICAL() (OS_CPU_SR_Restore(cpu_sr))
