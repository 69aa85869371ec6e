// The kernel's port to the virtual-time machine: every task is a fibre on a host-sized stack,
// the board's main context is the idle context, and a switch is a fibre hand-over done at
// once when the machine allows it (no interrupt running, interrupts not masked). Otherwise
// the machine's preemption point, reached when the interrupt returns or the mask is lifted,
// asks the core again: the deferred switch of the board.
#include "kernel/os_port.h"
#include "platform.h"
#include "platform/host/fiber.h"
#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"

namespace {

constexpr size_t kTaskStackSize = 256u * 1024u;  // host stacks; the board's are far smaller

host::Fiber g_fibers[OS_MAX_TASKS];
alignas(64) unsigned char g_stacks[OS_MAX_TASKS][kTaskStackSize];

host::SwitchObserver g_switch_observer = nullptr;

host::Fiber* fiber_of(int id) {
    return id < 0 ? host::boot_fiber() : &g_fibers[id];
}

void switch_to(int next) {
    if (next == os_cur_id) return;
    const int prev = os_cur_id;
    os_cur_id = next;
    if (next >= 0) ++os_task_stat[next].switches;
    if (g_switch_observer) g_switch_observer(next);
    host::fiber_switch(fiber_of(prev), fiber_of(next));
}

}  // namespace

namespace os_port {

OS_CPU_SR enter() {
    return 0;
}
void exit(OS_CPU_SR) {}

bool in_isr() {
    return host::isr_depth() > 0;
}

void task_init(int id, void (*task)(void*), void* arg, OS_STK*) {
    // `ptos` is the board's stack; a host task runs on a host-sized one.
    g_fibers[id] = host::Fiber{};
    host::fiber_init(&g_fibers[id], g_stacks[id], kTaskStackSize, task, arg);
}

void task_deleted(int) {}

void start() {
    // Interrupts stay masked from the hand-over by the boot loader until here; unmasking lets
    // the machine's preemption point make the first switch into a task.
    host::set_irq_masked(false);
    host::idle_loop();
}

void switch_request() {
    if (host::isr_depth() > 0 || host::irq_masked()) return;
    switch_to(os_next_id);
}

void int_switch_request() {
    // The machine's preemption point after the interrupt switches.
}

bool stack_check(int, uint32_t*, uint32_t*) {
    return false;
}

}  // namespace os_port

OS_CPU_SR OS_CPU_SR_Save() {
    OS_CPU_SR was = host::irq_masked() ? 1u : 0u;
    host::set_irq_masked(true);
    return was;
}

void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr) {
    host::set_irq_masked(cpu_sr != 0);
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
    return os_ready_set();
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
