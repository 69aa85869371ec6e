// The first steps of every firmware built from this tree, the same on both boards.
#pragma once

#include <cstdint>

// Where the boot loader starts the application; its vector table sits there.
constexpr uint32_t APPLICATION_ADDRESS = 0x08008000u;

// Vector table, processor fault handlers, two bits of pre-emption priority and the delay
// service for the 168 MHz core clock. Runs first in main, before any peripheral is set up.
void BoardCoreInit(void);

// The kernel's 1 ms tick at the lowest interrupt priority. Called by the start task with
// interrupts masked, before it creates the application tasks.
void StartKernelTick(void);
