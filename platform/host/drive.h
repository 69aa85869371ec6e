// Host-side view of the drive and sensing peripherals, for the world models: what the PWM
// timers put out, what each ADC channel reads, and the devices on the SPI ports.
#pragma once

#include <cstdint>

#include "platform.h"
#include "platform_drive.h"

namespace host {

// PWM: the compare value a channel puts out and its timer's period in counts (0 while the
// timer is not set up). Duty = compare / period, capped at 1. Cheap; models read them at
// every step.
uint32_t pwm_compare(PlatformTimer timer, uint8_t channel);
uint32_t pwm_period(PlatformTimer timer);
double pwm_frequency_hz(PlatformTimer timer);
// Called when the firmware writes a compare value that differs from the present one (from
// any context, interrupts included: the observer only records and schedules). One per timer.
using PwmObserver = void (*)(void* ctx, PlatformTimer timer);
void observe_pwm(PlatformTimer timer, PwmObserver fn, void* ctx);

// ADC: the counts (0..4095) a channel converts to from now on, until set again. A channel
// nobody sets reads 0. Safe from host events and timer-2 hooks.
void adc_set(uint8_t channel, uint16_t counts);
uint16_t adc_get(uint8_t channel);

// SPI: a device on a port, selected while its chip-select pin is low. Its exchange gets each
// byte the master clocks out while it is selected and returns the byte it shifts back; select
// is told when the chip-select pin changes (a deselect ends a command).
class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    virtual void select(bool selected) = 0;
    virtual uint8_t exchange(uint8_t byte) = 0;
};
// At most one device per chip-select pin; several devices may share a port.
void spi_attach(PlatformSpi spi, GpioPort cs_port, uint8_t cs_pin, SpiDevice* device);
uint32_t spi_clock_hz(PlatformSpi spi);

}  // namespace host
