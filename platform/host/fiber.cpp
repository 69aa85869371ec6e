// Context switching for the virtual-time machine. On x86-64 a hand-written switch saves only
// the callee-saved registers and the floating-point control words (no system call); elsewhere
// ucontext does the work.
#include "platform/host/fiber.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_FIBER_ASAN 1
#endif
#endif

#if defined(HOST_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {
// A fibre started on a stack that an earlier fibre left suspended for good (a board run that
// ended, then another run in the same process) must not inherit that fibre's poisoned frames.
[[maybe_unused]] void fresh_stack(void* stack, size_t size) {
#if defined(HOST_FIBER_ASAN)
    __asan_unpoison_memory_region(stack, size);
#else
    (void)stack;
    (void)size;
#endif
}
}  // namespace

#if defined(__x86_64__)

extern "C" void host_fiber_switch_asm(void** save_sp, void* new_sp);
extern "C" void host_fiber_trampoline();
extern "C" [[noreturn, gnu::used]] void host_fiber_entry_returned() {
    std::fprintf(stderr, "solvane: a task returned from its entry function\n");
    std::abort();
}

asm(R"(
    .text
    .globl host_fiber_switch_asm
    .type host_fiber_switch_asm,@function
host_fiber_switch_asm:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size host_fiber_switch_asm, .-host_fiber_switch_asm

    .globl host_fiber_trampoline
    .type host_fiber_trampoline,@function
host_fiber_trampoline:
    movq %r13, %rdi
    callq *%r12
    callq host_fiber_entry_returned
    ud2
    .size host_fiber_trampoline, .-host_fiber_trampoline
    .section .note.GNU-stack,"",@progbits
    .text
)");

namespace host {

namespace {
// First code of every fibre: completes the switch that started it, then runs its entry.
void fiber_bootstrap(void* p) {
    auto* f = static_cast<Fiber*>(p);
#if defined(HOST_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    f->entry(f->arg);
}
}  // namespace

void fiber_init(Fiber* f, void* stack, size_t size, void (*entry)(void*), void* arg) {
    fresh_stack(stack, size);
    f->entry = entry;
    f->arg = arg;
    auto top = reinterpret_cast<uintptr_t>(stack) + size;
    top &= ~static_cast<uintptr_t>(15);
    auto* sp = reinterpret_cast<uint64_t*>(top);
    *--sp = reinterpret_cast<uint64_t>(&host_fiber_trampoline);  // return address
    *--sp = 0;                                                   // rbp
    *--sp = 0;                                                   // rbx
    *--sp = reinterpret_cast<uint64_t>(&fiber_bootstrap);        // r12
    *--sp = reinterpret_cast<uint64_t>(f);                       // r13
    *--sp = 0;                                                   // r14
    *--sp = 0;                                                   // r15
    *--sp = 0x1F80ull | (0x037Full << 32);                       // mxcsr, x87 control word
    f->sp = sp;
    f->stack_base = stack;
    f->stack_size = size;
}

void fiber_switch(Fiber* from, Fiber* to) {
#if defined(HOST_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_base, to->stack_size);
#endif
    host_fiber_switch_asm(&from->sp, to->sp);
#if defined(HOST_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(from->fake_stack, nullptr, nullptr);
#endif
}

}  // namespace host

#else  // portable fallback

#include <ucontext.h>

namespace host {

namespace {
struct UcFiber {
    ucontext_t ctx;
};
constexpr int kMaxFibers = 80;
UcFiber g_contexts[kMaxFibers];
int g_used = 0;

UcFiber* context_of(Fiber* f) {
    if (f->sp == nullptr) {
        if (g_used >= kMaxFibers) std::abort();
        f->sp = &g_contexts[g_used++];
    }
    return static_cast<UcFiber*>(f->sp);
}
}  // namespace

void fiber_init(Fiber* f, void* stack, size_t size, void (*entry)(void*), void* arg) {
    fresh_stack(stack, size);
    UcFiber* uc = context_of(f);
    getcontext(&uc->ctx);
    uc->ctx.uc_stack.ss_sp = stack;
    uc->ctx.uc_stack.ss_size = size;
    uc->ctx.uc_link = nullptr;
    makecontext(&uc->ctx, reinterpret_cast<void (*)()>(entry), 1, arg);
    f->stack_base = stack;
    f->stack_size = size;
}

void fiber_switch(Fiber* from, Fiber* to) {
#if defined(HOST_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_base, to->stack_size);
#endif
    swapcontext(&context_of(from)->ctx, &context_of(to)->ctx);
#if defined(HOST_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(from->fake_stack, nullptr, nullptr);
#endif
}

}  // namespace host

#endif
