/* STM32F427 application image (the emulator's STM32F405 link includes the same sections).
 *
 * Flash: the boot loader keeps the first 32 KB (sectors 0 and 1); the application runs from
 * 0x08008000 up to sector 7, where the configuration slots begin (then the work-mode slots and
 * the two log sectors), so it has 352 KB.
 * RAM: 192 KB of SRAM (SRAM1, SRAM2, SRAM3, contiguous) holds all firmware data, the task
 * stacks included: they are static arrays and the DMA streams cannot reach the CCM RAM. The
 * 64 KB CCM RAM holds the main stack (start-up code, then the interrupts), at its bottom so
 * that an overflow runs off the end of the CCM into unmapped space and faults at once instead
 * of overwriting data.
 * There is no heap: nothing defines `end`, so anything that pulls in sbrk fails to link.
 */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08008000, LENGTH = 352K
  RAM (rw)    : ORIGIN = 0x20000000, LENGTH = 192K
  CCMRAM (rw) : ORIGIN = 0x10000000, LENGTH = 64K
}

_main_stack_size = 8K;

INCLUDE stm32f4_sections.ld
