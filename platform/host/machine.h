// The virtual-time machine behind platform.h: one simulated CPU, time in microseconds,
// deterministic. Host-only; the firmware never includes this.
#pragma once

#include <cstdint>

namespace host {

// ---- time ---------------------------------------------------------------------------------
uint64_t now_us();

// ---- events ------------------------------------------------------------------------------
// A host event runs at a virtual instant outside the firmware's interrupt system: it is not
// held off by a critical section. Models of the world use it (bytes arriving on a line, the end
// of a flash operation, a status line). Events at the same instant run in the order scheduled.
using EventFn = void (*)(void* ctx);
void schedule_event(uint64_t at_us, EventFn fn, void* ctx);

// Hooks that run just before every timer-2 interrupt, in the order added (the motor models
// step there). A hook runs only while it is active, so a world whose models are all at rest
// costs nothing per tick. Added per board process (models add theirs when attached); returns
// the hook's id. Not for interrupt handlers: call from a model's attach or a host event.
int add_tim2_hook(EventFn fn, void* ctx);
// Starts or stops a hook. Safe from host events and from the hooks themselves.
void set_tim2_hook_active(int id, bool active);

// A device interrupt line (UART, DMA). `raise_irq` marks it pending; it is delivered as soon as
// interrupts are enabled, in the order raised, and may preempt the running task on exit.
using IrqHandler = void (*)();
int register_irq(IrqHandler handler);  // returns the line number
void raise_irq(int line);

// ---- persistent board state -------------------------------------------------------------
// Memory that survives a system reset (unlike the firmware's RAM): the world around the chip,
// the battery-backed domain, the reset controller. A named block is zero on first use and found
// again, same address, by every later boot of the same run. Plain data only (no pointers into
// a board process's heap).
void* persistent(const char* name, uint32_t size);
// Changes whenever power_off forgets the blocks, so that a model may keep the address of its
// block between calls and look it up again only then.
uint32_t persistent_generation();
template <typename T>
T& persistent(const char* name) {
    return *static_cast<T*>(persistent(name, sizeof(T)));
}

// ---- life cycle ---------------------------------------------------------------------------
// Exit codes of a board process.
constexpr int BOARD_EXIT_STOP = 0;    // run ended (time limit or signal)
constexpr int BOARD_EXIT_RESET = 77;  // system reset: boot again

using BootHook = void (*)(void* ctx);  // runs in the board process before firmware main

struct MachineOptions {
    uint64_t until_us = 0;  // 0 = no limit
    double speed = 0.0;     // 0 = as fast as possible, else virtual/wall ratio
    // Attaches the world around the chip (the models of sim/) at every boot, before the
    // firmware's main; null leaves the chip alone on its pins.
    BootHook world = nullptr;
    void* world_ctx = nullptr;
    // Host fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL) in the board process enter the
    // firmware's fault handlers, as a processor fault would, instead of killing the run.
    bool trap_faults = false;
};

// Runs `firmware_main` on a fresh board process for every boot until the run ends; the caller
// keeps the persistent state between boots. Returns the last board's exit code.
using FirmwareMain = int (*)();
int run_board(FirmwareMain firmware_main, const MachineOptions& opts, BootHook on_boot = nullptr,
              void* ctx = nullptr);

// Forgets every persistent block and the board's time, as if the board had never run: the next
// run_board starts from power-on at time zero (benchmarks and tests that run several boards).
// What an in-process board or directly driven firmware code left in this process goes too (the
// machine's timers, events and pending interrupts, the pins and their observers, the lines, the
// flash controller, the drive peripherals, the kernel) and every part registered with
// on_power_off returns to its fresh state. The data directory stays: its files are what the
// board keeps when the power goes. Not while a board runs.
void power_off();

// Runs `fn` at every later power_off, after the platform's own parts are fresh again, in the
// order registered (at most 32). A world model's owner registers once, when it first creates
// the model, to put it back as constructed.
void on_power_off(void (*fn)());

// In-process variant for unit tests: runs `firmware_main` once in this process (no reset
// support: a reset ends the run). Returns BOARD_EXIT_STOP or BOARD_EXIT_RESET.
int run_board_in_process(FirmwareMain firmware_main, const MachineOptions& opts);

// Functions run in the board process when the run ends (stop or reset), last registered first.
void at_board_exit(void (*fn)(int exit_code));

// Ends the current run at the present instant (from an event or a task).
[[noreturn]] void stop_board(int exit_code);

// Requests the end of the run from a signal handler; the machine stops at its next step.
void request_stop_async();

// Boots started in this run so far (1 on the first).
uint32_t boot_count();

// Cause flags the next boot will see, then ends this board process.
[[noreturn]] void reset_board(uint32_t cause_flags);

// ---- kernel observation (tests, reports) --------------------------------------------------
// Called whenever the kernel hands the CPU to a task (its base priority) or back to the idle
// context (-1).
using SwitchObserver = void (*)(int base_prio);
void set_switch_observer(SwitchObserver fn);

// ---- data directory -------------------------------------------------------------------------
// Empty when the machine runs without one (unit tests).
const char* data_dir();
void set_data_dir(const char* path);

}  // namespace host
