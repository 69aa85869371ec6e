// The kernel's behaviour as little firmwares that run on either port: each sets up its tasks
// (after OSInit, before OSStart) and writes what happens into a log of "<label>@<tick>"
// entries, which has to read as the case expects. Only the kernel's and the platform's
// interface: the host's tests run them on the virtual-time machine, the board's inside the
// emulator.
#pragma once

#include <cstdint>

namespace kernel_cases {

struct Case {
    const char* name;
    void (*setup)();       // after OSInit: tick, timers, tasks; the caller starts the kernel
    uint32_t run_ms;       // how long the case runs
    const char* expected;  // the log it has to write
};

// The cases that need a running kernel.
extern const Case kCases[];
extern const int kCaseCount;

// What the running case wrote so far.
const char* log();
void clear_log();

// Mutex creation refused at taken priorities; runs without starting the kernel. Null when
// every check held, else what failed.
const char* check_mutex_creation();

}  // namespace kernel_cases
