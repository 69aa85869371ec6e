/* The main image for the emulator's STM32F405 (netduinoplus2): the same application area at
 * 0x08008000, its 128 KB of SRAM, and in the boot loader's place a stand-in that hands over to
 * the application as the boot loader does. The emulator has no CCM RAM: the main stack takes
 * the top 8 KB of the SRAM instead (the region keeps the name the sections refer to).
 */

ENTRY(Reset_Handler)

MEMORY
{
  BOOT (rx)   : ORIGIN = 0x08000000, LENGTH = 32K
  FLASH (rx)  : ORIGIN = 0x08008000, LENGTH = 352K
  RAM (rw)    : ORIGIN = 0x20000000, LENGTH = 120K
  CCMRAM (rw) : ORIGIN = 0x2001E000, LENGTH = 8K
}

_main_stack_size = 8K;

SECTIONS
{
  .boot_stand_in :
  {
    KEEP(*(.boot_vector))
    *(.boot_code)
  } > BOOT
}

INCLUDE stm32f4_sections.ld
