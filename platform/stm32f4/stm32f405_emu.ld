/* The main image for the emulator's STM32F405 (netduinoplus2): the same application area at
 * 0x08008000, and in the boot loader's place a stand-in that hands over to the application as
 * the boot loader does.
 * RAM: the emulator's machine maps 192 KB of SRAM at 0x20000000 (a real F405 has 128 KB there
 * and 64 KB of CCM RAM apart; the machine has no CCM RAM). The image uses all of it, so that the
 * firmware's data has nearly the room it has on the board's STM32F427 (184 KB here, 192 KB
 * there). The main stack takes the bottom 8 KB (the region keeps the name the sections refer
 * to): as in the board's CCM RAM, an overflow runs off the bottom into unmapped space and
 * faults at once instead of overwriting data.
 */

ENTRY(Reset_Handler)

MEMORY
{
  BOOT (rx)   : ORIGIN = 0x08000000, LENGTH = 32K
  FLASH (rx)  : ORIGIN = 0x08008000, LENGTH = 352K
  CCMRAM (rw) : ORIGIN = 0x20000000, LENGTH = 8K
  RAM (rw)    : ORIGIN = 0x20002000, LENGTH = 184K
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
