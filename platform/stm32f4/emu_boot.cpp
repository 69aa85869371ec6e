// The boot loader's stand-in for the emulator: the processor starts from the vector at the
// bottom of the flash, and this hands over to the application at 0x08008000 as the boot
// loader does, interrupts masked, with the application's own stack pointer.
#include <cstdint>

extern "C" {
extern uint32_t _estack[];
[[noreturn]] void emu_boot();
}

[[gnu::section(".boot_code"), gnu::naked]] void emu_boot() {
    __asm volatile(
        "    cpsid   i\n"
        "    ldr     r0, =0x08008000\n"
        "    ldr     r1, [r0]\n"
        "    msr     msp, r1\n"
        "    ldr     r1, [r0, #4]\n"
        "    bx      r1\n"
        "    .ltorg\n");
}

namespace {
struct BootVector {
    uint32_t* initial_sp;
    void (*reset)();
};
[[gnu::section(".boot_vector"), gnu::used]] constexpr BootVector g_boot_vector{_estack, emu_boot};
}  // namespace
