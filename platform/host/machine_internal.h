// Seams between the parts of the virtual-time machine (not for the firmware, not for models).
#pragma once

#include <cstdint>

#include "platform/host/fiber.h"
#include "platform/host/machine.h"

namespace host {

// The board's main context: runs the firmware's main, then the idle loop after OSStart.
Fiber* boot_fiber();

// Advances time to the next event (or `limit`) and runs what is due there, then lets the
// kernel preempt. Returns once time has reached the next event or `limit`.
void advance_until(uint64_t limit);

// Idle loop of the board: runs while no task is ready. Never returns.
[[noreturn]] void idle_loop();

// Interrupt mask (PRIMASK). Unmasking delivers what became pending meanwhile.
bool irq_masked();
void set_irq_masked(bool masked);
int isr_depth();

// Timers programmed by the firmware.
void set_systick(uint64_t period_us, void (*handler)());
void set_tim2(uint64_t period_us, void (*handler)());

// Kernel hook: switch to the highest-priority ready task if the kernel allows it now.
void kernel_preempt_point();
// Kernel hook: the set of ready tasks; an interrupt that changes it may have to preempt.
uint64_t kernel_ready_set();
// Kernel hook: reset of the kernel's RAM state for an in-process run.
bool kernel_running();

// Board life-cycle hooks for the platform parts (GPIO observers, RTC, watchdog...).
using BootFn = void (*)();
void on_every_boot(BootFn fn);  // registered at static-initialisation time, run at each boot

// The machine writes its present time to `*mirror` every millisecond and when a board ends,
// so that memory that outlives the process (a mapped file) knows when the board last ran.
void set_time_mirror(uint64_t* mirror);

// Routes the host's fault signals into the firmware's fault handlers for this board process.
void enable_fault_trap();

// The reset-cause flags latched for this boot.
uint32_t& reset_flags_latch();

// ---- between the machine's own files: arena.cpp, timeline.cpp, supervisor.cpp -------------
// Maps the persistent arena now (before the first fork, so every board process shares it).
void map_arena();
// The board's time when its last process ended, and the count of boots, kept in the arena.
uint64_t& saved_now_us();
void count_boot();
// Back to the state a fresh board process has (power_off).
void forget_board_process();
// Runs one boot of the board in the calling process; returns its exit code.
int boot_once(FirmwareMain firmware_main, const MachineOptions& opts, BootHook on_boot, void* ctx);
// The supervisor's view of the board's time once a board process has ended.
void set_supervisor_time(uint64_t now);

}  // namespace host
