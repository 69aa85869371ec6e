// Host-side view of the simulated microcontroller's peripherals, for the world models, the
// host program and the tests.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace host {

// Called when firmware changes an output pin's latch (open-drain pins included: a latch of 1
// lets the line go). Runs inside the firmware's call, so possibly in an interrupt handler: an
// observer only records and schedules.
using PinObserver = void (*)(void* ctx, bool high);
void observe_pin(GpioPort port, uint8_t pin, PinObserver fn, void* ctx);
// For a model that needs no more than the instant of a pin's last change (the watchdog, whose
// pulse line toggles thousands of times a simulated second): from the first call for the pin
// on, the machine keeps that instant, at the cost of a store per change instead of a call.
void time_pin_edges(GpioPort port, uint8_t pin);
// The instant the pin's latch last changed while its edges were timed; 0 before that.
uint64_t pin_last_edge_us(GpioPort port, uint8_t pin);
// The level a model drives onto an input pin.
void drive_input(GpioPort port, uint8_t pin, bool high);
// A device on an open-drain line (software I2C) pulls it low or lets it go; the line is high
// only when nobody pulls it low. line_level reads the line as the pin sees it.
void pull_line_low(GpioPort port, uint8_t pin, bool low);
bool line_level(GpioPort port, uint8_t pin);

uint32_t vector_table();

// Battery-backed domain: survives resets and, through the data directory, restarts.
struct RtcState {
    static constexpr int kBackupRegs = 20;
    int64_t base_seconds;  // calendar at base_us, seconds since 2000-01-01 00:00:00
    uint64_t base_us;
    uint32_t valid;
    uint32_t prescaler_async;
    uint32_t prescaler_sync;
    uint8_t format24h;
    uint8_t weekday;
    uint32_t backup[kBackupRegs];
    uint64_t seen_us;  // the last instant the board ran (kept up to date every millisecond)
};
RtcState& rtc();
// Keeps the battery-backed domain at `storage` from now on (a mapped file in the data
// directory) instead of the board's persistent memory; the machine keeps its seen_us current.
void set_rtc_storage(RtcState* storage);

struct CivilTime {
    int year, month, day, hour, minute, second;
};
int64_t civil_to_seconds(int year, int month, int day, int hour, int minute, int second);
void seconds_to_civil(int64_t seconds, CivilTime* out);
int64_t rtc_seconds_now();
void rtc_set_seconds(int64_t seconds);

struct FaultState {
    PlatformFaultRegs regs;
    PlatformExceptionFrame frame;
};
FaultState& fault_state();

}  // namespace host
