// Processor fault handlers and the record of why the controller stopped.
#pragma once

#include <cstdint>

// Each handler gets its own bit, so fault_type shows which of the four handlers wrote the record.
constexpr uint32_t FAULT_TYPE_HARD = 0x01;
constexpr uint32_t FAULT_TYPE_MEM_MANAGE = 0x02;
constexpr uint32_t FAULT_TYPE_BUS = 0x04;
constexpr uint32_t FAULT_TYPE_USAGE = 0x08;

// record_fault fills this record before it halts: the four fault status and address registers, and
// pc, lr and psr from the stacked frame.
struct HardFault_Info_t {
    uint32_t cfsr;
    uint32_t hfsr;
    uint32_t mmfar;
    uint32_t bfar;
    uint32_t pc;
    uint32_t lr;
    uint32_t psr;
    uint32_t fault_type;
};
// The assert fixes the layout at eight packed 32-bit words.
static_assert(sizeof(HardFault_Info_t) == 32);

extern HardFault_Info_t hardfault_info;

void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void NMI_Handler(void);
void DebugMon_Handler(void);
