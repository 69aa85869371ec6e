/* STM32F427 application image.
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

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text .text.*)
    *(.glue_7) *(.glue_7t)
    KEEP(*(.init)) KEEP(*(.fini))
    . = ALIGN(4);
  } > FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH
  /* The firmware never ends: static destructors are never run. */
  /DISCARD/ : { *(.fini_array*) }

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  .main_stack (NOLOAD) :
  {
    . = ALIGN(8);
    . += _main_stack_size;
    . = ALIGN(8);
    _estack = .;
  } > CCMRAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
