/* Output sections of every image of this tree for the STM32F4 (the memory regions come from
 * the script that includes this one). */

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

  /* Initialised data, and the code that must run while the flash bank is busy (.ramfunc):
   * both copied from flash at reset. */
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.ramfunc .ramfunc.*)
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  /* The task stacks side by side, filled with a pattern at reset instead of zeros, so that
   * the depth each one ever reached can be read. */
  .task_stacks (NOLOAD) :
  {
    . = ALIGN(8);
    __task_stacks_start = .;
    *(.bss.*_STK .bss.*_STKE)
    . = ALIGN(8);
    __task_stacks_end = .;
  } > RAM

  /* Left alone by the reset handler: what a program keeps across a reset. */
  .noinit (NOLOAD) :
  {
    . = ALIGN(4);
    *(.noinit .noinit.*)
    . = ALIGN(4);
  } > RAM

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
