// Drive and sensing peripherals of the microcontroller: PWM timers for the high-side switches
// of the motor bridges, the ADC scanning its channels into a circular DMA buffer, and the SPI
// ports. The bridges' low-side switches and the back-EMF comparators are ordinary GPIO pins.
#pragma once

#include <cstdint>

#include "platform.h"

// ---------------------------------------------------------------------------------------------
// PWM timers

enum PlatformTimer : uint8_t { TIMER_1, TIMER_3, TIMER_8 };
constexpr int PLATFORM_PWM_TIMER_COUNT = 3;
constexpr int PLATFORM_PWM_CHANNELS = 4;  // channels 1..4

// How a channel's compare value becomes its output. Both forms used by the board give the same
// waveform: the switch is on for `compare` counts of every period.
enum PlatformPwmMode : uint8_t {
    PLATFORM_PWM_MODE1_ACTIVE_HIGH,
    PLATFORM_PWM_MODE2_ACTIVE_LOW,
};

// Counts `period` timer ticks of timer_clock_hz / `prescaler` per PWM period (the register
// values are period - 1 and prescaler - 1). Compare values start at 0 (switch off); the
// outputs of channels 1..3 are enabled.
void platform_pwm_init(PlatformTimer timer, uint32_t prescaler, uint32_t period,
                       uint32_t timer_clock_hz, PlatformPwmMode mode);
// Preloaded compare value of a channel (1..4): takes effect at the next period. Values above
// the period keep the switch on for the whole period. Safe from interrupts.
void platform_pwm_set_compare(PlatformTimer timer, uint8_t channel, uint32_t compare);
uint32_t platform_pwm_get_compare(PlatformTimer timer, uint8_t channel);

// ---------------------------------------------------------------------------------------------
// ADC with circular DMA

// Scans `channel_count` channels (ADC channel numbers, in scan order) continuously and writes
// every conversion into `buffer` (length `buffer_len`, a multiple of the channel count): slot
// k holds the latest conversions of channel k mod channel_count. 12-bit counts (0..4095).
void platform_adc_scan_start(const uint8_t* channels, uint8_t channel_count,
                             volatile uint16_t* buffer, uint32_t buffer_len);

// ---------------------------------------------------------------------------------------------
// SPI (master, 8-bit frames, software chip select on a GPIO pin)

enum PlatformSpi : uint8_t { SPI_1, SPI_2, SPI_3 };
constexpr int PLATFORM_SPI_COUNT = 3;

// Mode 3 (clock idle high, data on the second edge), most significant bit first. The bus
// clock is peripheral_clock_hz / prescaler (prescaler 2..256, a power of two).
void platform_spi_init(PlatformSpi spi, uint32_t prescaler, uint32_t peripheral_clock_hz);
void platform_spi_set_prescaler(PlatformSpi spi, uint32_t prescaler);
// Sends one byte and returns the byte received at the same time (0xFF when no selected device
// drives the data line). Takes the eight clock periods of the byte.
uint8_t platform_spi_exchange(PlatformSpi spi, uint8_t byte);
