// The kernel's port to the Cortex-M4F. Tasks run in thread mode on the process stack; the
// interrupts, and the code before the kernel starts, on the main stack. A switch is the
// PendSV exception at the lowest priority, so it happens once every other interrupt has
// returned and never inside a critical section (PRIMASK). The floating-point registers are
// saved only for a task that used them since it last ran: the core stacks s0-s15 lazily in the
// exception frame and flags it in EXC_RETURN, and PendSV adds s16-s31 on the same condition.
//
// Task stacks are static arrays kept together in one section (.task_stacks) that the reset
// handler fills with a pattern, so that the depth a stack ever reached can be read later.
#include <cstdint>

#include "kernel/os_port.h"
#include "platform.h"
#include "stm32f4/board.h"
#include "stm32f4/regs.h"

extern "C" {
// Bounds of the task-stack section (linker script).
extern uint32_t __task_stacks_start[];
extern uint32_t __task_stacks_end[];

// Saved stack pointer of every context: slot 0 the idle context, slot id + 1 task id.
uint32_t* os_cm4_sp[OS_MAX_TASKS + 1];
// Zero until the first switch, which has no context to save.
uint32_t os_cm4_started = 0;

uint32_t* os_cm4_switch();
void PendSV_Handler();
}

namespace {

OS_STK* g_ptos[OS_MAX_TASKS];  // last word of each task's stack, null for none
OS_STK g_idle_stack[128];

// EXC_RETURN for a thread that runs on the process stack without a floating-point frame.
constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFFFFFDu;
constexpr uint32_t XPSR_THUMB = 1u << 24;

[[noreturn]] void task_returned() {
    // A task body must never end; the rest of the system goes on without it.
    OSTaskDel(OS_PRIO_SELF);
    for (;;) {
    }
}

// The processor sleeps until the next interrupt. The emulator build idles awake: with its
// idle time skipped ahead the emulator's system tick loses periods.
[[noreturn]] void idle_context(void*) {
    for (;;) {
        if (!BOARD_EMULATOR) __asm volatile("wfi");
    }
}

uint32_t* initial_frame(OS_STK* ptos, void (*task)(void*), void* arg) {
    // The exception frame must sit on an 8-byte boundary.
    auto top = (reinterpret_cast<uintptr_t>(ptos + 1)) & ~uintptr_t{7};
    auto* sp = reinterpret_cast<uint32_t*>(top);
    *--sp = XPSR_THUMB;
    *--sp = reinterpret_cast<uint32_t>(task) & ~1u;      // pc
    *--sp = reinterpret_cast<uint32_t>(&task_returned);  // lr
    *--sp = 0;                                           // r12
    *--sp = 0;                                           // r3
    *--sp = 0;                                           // r2
    *--sp = 0;                                           // r1
    *--sp = reinterpret_cast<uint32_t>(arg);             // r0
    *--sp = EXC_RETURN_THREAD_PSP;                       // lr as PendSV restores it
    for (int r = 11; r >= 4; --r) *--sp = 0;             // r11..r4
    return sp;
}

}  // namespace

// Runs inside PendSV with interrupts masked: the context to resume.
uint32_t* os_cm4_switch() {
    os_cm4_started = 1;
    os_cur_id = os_next_id;
    if (os_cur_id >= 0) ++os_task_stat[os_cur_id].switches;
    return os_cm4_sp[os_cur_id + 1];
}

// r0: the process stack of the running context. Saves r4-r11 and EXC_RETURN (and s16-s31
// when the task's frame holds floating-point state) below the hardware frame, stores the
// stack pointer in the running context's slot, then resumes the one os_cm4_switch chooses.
__attribute__((naked)) void PendSV_Handler() {
    __asm volatile(
        "    cpsid   i\n"
        "    ldr     r3, =os_cm4_started\n"
        "    ldr     r3, [r3]\n"
        "    cbz     r3, 1f\n"
        "    mrs     r0, psp\n"
        "    tst     lr, #0x10\n"
        "    it      eq\n"
        "    vstmdbeq r0!, {s16-s31}\n"
        "    stmdb   r0!, {r4-r11, lr}\n"
        "    ldr     r2, =os_cur_id\n"
        "    ldr     r1, [r2]\n"
        "    adds    r1, r1, #1\n"
        "    ldr     r3, =os_cm4_sp\n"
        "    str     r0, [r3, r1, lsl #2]\n"
        "1:\n"
        "    bl      os_cm4_switch\n"
        "    ldmia   r0!, {r4-r11, lr}\n"
        "    tst     lr, #0x10\n"
        "    it      eq\n"
        "    vldmiaeq r0!, {s16-s31}\n"
        "    msr     psp, r0\n"
        "    isb\n"
        "    cpsie   i\n"
        "    bx      lr\n"
        "    .ltorg\n");
}

namespace os_port {

OS_CPU_SR enter() {
    return OS_CPU_SR_Save();
}
void exit(OS_CPU_SR sr) {
    OS_CPU_SR_Restore(sr);
}

bool in_isr() {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return (ipsr & 0x1FFu) != 0;
}

void task_init(int id, void (*task)(void*), void* arg, OS_STK* ptos) {
    g_ptos[id] = ptos;
    os_cm4_sp[id + 1] = initial_frame(ptos, task, arg);
}

void task_deleted(int id) {
    g_ptos[id] = nullptr;
}

void start() {
    // PendSV and the tick at the lowest priority: a switch waits for every other handler.
    reg::byte_at(reg::SCB_SHPR3 + 2) = 0xFF;
    os_cm4_sp[0] = initial_frame(&g_idle_stack[sizeof g_idle_stack / sizeof g_idle_stack[0] - 1],
                                 idle_context, nullptr);
    os_cm4_started = 0;
    {
        OS_CPU_SR sr = OS_CPU_SR_Save();
        const uint64_t ready = os_ready_set();
        os_next_id = ready ? highest(ready) : OS_IDLE_ID;
        os_cur_id = OS_IDLE_ID;
        OS_CPU_SR_Restore(sr);
    }
    reg::at(reg::SCB_ICSR) = reg::SCB_ICSR_PENDSVSET;
    // Interrupts stay masked from the reset handler (as the boot loader hands over) until
    // here; the pending switch is the first thing taken.
    __asm volatile("dsb\n isb\n cpsie i\n isb" ::: "memory");
    for (;;) {
    }
}

void switch_request() {
    reg::at(reg::SCB_ICSR) = reg::SCB_ICSR_PENDSVSET;
}

void int_switch_request() {
    reg::at(reg::SCB_ICSR) = reg::SCB_ICSR_PENDSVSET;
}

bool stack_check(int id, uint32_t* used, uint32_t* free) {
    OS_STK* top = g_ptos[id];
    if (top == nullptr || top < __task_stacks_start || top >= __task_stacks_end) return false;
    // The stacks lie side by side in their section: this one begins above the next lower
    // stack of a created task, or at the start of the section.
    OS_STK* bottom = __task_stacks_start;
    for (OS_STK* other : g_ptos)
        if (other != nullptr && other < top && other + 1 > bottom) bottom = other + 1;
    uint32_t untouched = 0;
    while (bottom + untouched <= top && bottom[untouched] == BOARD_STACK_FILL) ++untouched;
    const auto words = static_cast<uint32_t>(top - bottom + 1);
    *free = untouched * 4u;
    *used = (words - untouched) * 4u;
    return true;
}

}  // namespace os_port

OS_CPU_SR OS_CPU_SR_Save() {
    uint32_t primask;
    __asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
    return primask;
}

void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr) {
    __asm volatile("msr primask, %0" ::"r"(cpu_sr) : "memory");
}

// ---- the tick ----------------------------------------------------------------------------

namespace {
// The tick interrupt's entry: one tick of the core, inside the kernel's interrupt bracket so
// that a task it wakes preempts on the way out.
void tick_entry() {
    if (OSRunning == 1) {
        OSIntEnter();
        OSTimeTick();
        OSIntExit();
    }
}
}  // namespace

void OS_CPU_TickInit(INT32U reload, INT32U clock_hz) {
    platform_systick_config(reload, clock_hz, tick_entry);
}
