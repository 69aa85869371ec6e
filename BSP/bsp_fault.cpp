// Fault handlers: keep the fault registers and the stacked PC, LR and PSR in RAM for a debugger,
// then stop. The stopped timer interrupt no longer feeds the external watchdog, which resets
// the board.
#include "bsp_fault.h"

#include "platform.h"

HardFault_Info_t hardfault_info;

static void record_fault(uint32_t type) {
    PlatformFaultRegs regs{};
    PlatformExceptionFrame frame{};
    platform_read_fault_regs(&regs, &frame);
    hardfault_info.cfsr = regs.cfsr;
    hardfault_info.hfsr = regs.hfsr;
    hardfault_info.mmfar = regs.mmfar;
    hardfault_info.bfar = regs.bfar;
    hardfault_info.fault_type = type;
    hardfault_info.pc = frame.pc;
    hardfault_info.lr = frame.lr;
    hardfault_info.psr = frame.psr;
    platform_halt();
}

void HardFault_Handler(void) {
    record_fault(FAULT_TYPE_HARD);
}
void MemManage_Handler(void) {
    record_fault(FAULT_TYPE_MEM_MANAGE);
}
void BusFault_Handler(void) {
    record_fault(FAULT_TYPE_BUS);
}
void UsageFault_Handler(void) {
    record_fault(FAULT_TYPE_USAGE);
}
void NMI_Handler(void) {}
void DebugMon_Handler(void) {}
