/*
 * Runs once at start-up: it points the vector table at the application base, installs the fault
 * handlers, sets two pre-emption priority bits and starts the delay service, and StartKernelTick
 * later starts the kernel tick.
 */
#include "bsp_core.h"

#include "bsp_fault.h"
#include "delay.h"
#include "platform.h"

void BoardCoreInit(void) {
    platform_set_vector_table(APPLICATION_ADDRESS);
    platform_install_fault_handlers(HardFault_Handler, MemManage_Handler, BusFault_Handler,
                                    UsageFault_Handler);
    platform_nvic_priority_group(2);
    delay_init(168);
}

void StartKernelTick(void) {
    OS_CPU_TickInit(CORE_CLOCK_HZ / OS_TICKS_PER_SEC - 1, CORE_CLOCK_HZ);
}
