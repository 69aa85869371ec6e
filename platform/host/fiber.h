// Execution contexts of the virtual-time machine: the host caller, the board's main context
// and one per kernel task. Only one runs at a time; a switch is an explicit hand-over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

struct Fiber {
    void* sp = nullptr;          // saved stack pointer (switching backend)
    void* stack_base = nullptr;  // lowest address of the stack, null for the host's own
    size_t stack_size = 0;
    void* fake_stack = nullptr;  // sanitizer bookkeeping
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
};

// Prepares `f` to start `entry(arg)` on the given stack at its first switch.
void fiber_init(Fiber* f, void* stack, size_t size, void (*entry)(void*), void* arg);
// Saves the running context into `from` and resumes `to`.
void fiber_switch(Fiber* from, Fiber* to);

}  // namespace host
