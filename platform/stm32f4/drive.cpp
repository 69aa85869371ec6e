// The motor bridges' PWM timers, the ADC scanning into a circular DMA buffer, and the SPI
// ports.
#include <cstdint>

#include "platform.h"
#include "platform_drive.h"
#include "stm32f4/board.h"
#include "stm32f4/regs.h"

// Pin setup used below: `af` is the alternate-function number for timer and SPI pins, and analog
// mode is used for the ADC inputs.
void board_pin_alternate(GpioPort port, uint8_t pin, uint8_t af);
void board_pin_analog(GpioPort port, uint8_t pin);

namespace {

// One row per PlatformTimer, indexed by its value: register base, bus clock-enable bit and pin mux
// for channels 1..3, all on one port.
struct PwmInfo {
    uint32_t base;
    uint32_t enable_reg;
    uint32_t enable_bit;
    // Set for timers whose outputs only drive once BDTR's main output enable is written.
    bool advanced;  // has a main output enable
    uint8_t af;
    GpioPort port;
    uint8_t pins[3];  // channels 1..3
};

// The high-side switches: TIM1 on PE9/PE11/PE13, TIM3 on PC6/PC7/PC8; TIM8 (free) on
// PC6/PC7/PC8 as its alternative.
constexpr PwmInfo kPwm[PLATFORM_PWM_TIMER_COUNT] = {
    {reg::TIM1, reg::RCC_APB2ENR, reg::RCC_APB2ENR_TIM1, true, 1, GPIO_E, {9, 11, 13}},
    {reg::TIM3, reg::RCC_APB1ENR, reg::RCC_APB1ENR_TIM3, false, 2, GPIO_C, {6, 7, 8}},
    {reg::TIM8, reg::RCC_APB2ENR, reg::RCC_APB2ENR_TIM8, true, 3, GPIO_C, {6, 7, 8}},
};

// Compare registers are 4 bytes apart, so channel 1 gives TIM_CCR1 and channel 3 gives TIM_CCR1 +
// 8. The channel is not checked here; the public setters check 1..PLATFORM_PWM_CHANNELS first.
uint32_t ccr(PlatformTimer timer, uint8_t channel) {
    return kPwm[timer].base + reg::TIM_CCR1 + 4u * static_cast<uint32_t>(channel - 1);
}

}  // namespace

void platform_pwm_init(PlatformTimer timer, uint32_t prescaler, uint32_t period,
                       uint32_t timer_clock_hz, PlatformPwmMode mode) {
    const PwmInfo& p = kPwm[timer];
    reg::at(p.enable_reg) |= p.enable_bit;
    for (uint8_t pin : p.pins) board_pin_alternate(p.port, pin, p.af);
    // The same PWM frequency from the clock this timer really counts.
    uint64_t psc = uint64_t{prescaler} * board_timer_clock_hz(p.base) / timer_clock_hz;
    // Scales the prescaler to the clock this timer really counts. For example, asked 4 at 84 MHz
    // on a 168 MHz clock gives 8. Clamped to 1..65536 because PSC holds the division less one in
    // 16 bits. A slower clock can round the result to 0, which becomes 1.
    if (psc == 0) psc = 1;
    if (psc > 0x10000u) psc = 0x10000u;
    const uint32_t t = p.base;
    reg::at(t + reg::TIM_CR1) = 0;
    reg::at(t + reg::TIM_PSC) = static_cast<uint32_t>(psc - 1);
    // The counter runs 0..ARR, so `period` counts make one PWM period; a period of 0 leaves ARR at
    // 0.
    reg::at(t + reg::TIM_ARR) = period > 0 ? period - 1 : 0;
    const uint32_t ocm =
        (mode == PLATFORM_PWM_MODE2_ACTIVE_LOW ? reg::TIM_OCM_PWM2 : reg::TIM_OCM_PWM1);
    const uint32_t oc = (ocm << 4) | reg::TIM_OC_PRELOAD;
    // Each CCMR register holds two channels, one per byte: CCMR1 holds 1 and 2, CCMR2 holds 3 and
    // 4. Preload makes compare writes take effect at the next update, not mid-period.
    reg::at(t + reg::TIM_CCMR1) = oc | (oc << 8);
    reg::at(t + reg::TIM_CCMR2) = oc | (oc << 8);
    // Channels 1..3 enabled; active low for mode 2 (the same waveform as mode 1 active high).
    const uint32_t polarity = mode == PLATFORM_PWM_MODE2_ACTIVE_LOW ? 2u : 0u;
    // Four CCER bits per channel: CCxE enables it and the 2 sets CCxP (active low). Channel 4's
    // output is left off.
    reg::at(t + reg::TIM_CCER) = (1u | polarity) | ((1u | polarity) << 4) | ((1u | polarity) << 8);
    // Zero duty, so every switch stays off until the firmware sets a compare.
    for (uint8_t ch = 1; ch <= PLATFORM_PWM_CHANNELS; ++ch) reg::at(ccr(timer, ch)) = 0;
    if (p.advanced) reg::at(t + reg::TIM_BDTR) = reg::TIM_BDTR_MOE;
    // The update event loads PSC, ARR and the preloaded compares now rather than after the first
    // overflow.
    reg::at(t + reg::TIM_EGR) = reg::TIM_EGR_UG;
    reg::at(t + reg::TIM_CR1) = reg::TIM_CR1_ARPE | reg::TIM_CR1_CEN;
}

// Out-of-range channels are ignored, and reads of them return 0.
void platform_pwm_set_compare(PlatformTimer timer, uint8_t channel, uint32_t compare) {
    if (channel < 1 || channel > PLATFORM_PWM_CHANNELS) return;
    reg::at(ccr(timer, channel)) = compare;
}

uint32_t platform_pwm_get_compare(PlatformTimer timer, uint8_t channel) {
    if (channel < 1 || channel > PLATFORM_PWM_CHANNELS) return 0;
    return reg::at(ccr(timer, channel));
}

// ---------------------------------------------------------------------------------------------
// ADC2 scanning continuously; DMA2 stream 2, channel 1, circular, writes every conversion.

void platform_adc_scan_start(const uint8_t* channels, uint8_t channel_count,
                             volatile uint16_t* buffer, uint32_t buffer_len) {
    // The regular sequence holds at most 16 ranks, and the count less one goes into SQR1's length
    // field.
    if (channel_count == 0 || channel_count > 16) return;
    reg::at(reg::RCC_APB2ENR) |= reg::RCC_APB2ENR_ADC2;
    reg::at(reg::RCC_AHB1ENR) |= reg::RCC_AHB1ENR_DMA2;
    // Maps ADC channels to pins: 0-7 to PA0-7, 8-9 to PB0-1, 10-15 to PC0-5 (for example, 12 goes
    // to PC2). Channels 16 and up get no pin.
    for (uint8_t i = 0; i < channel_count; ++i) {
        const uint8_t c = channels[i];
        if (c < 8)
            board_pin_analog(GPIO_A, c);
        else if (c < 10)
            board_pin_analog(GPIO_B, static_cast<uint8_t>(c - 8));
        else if (c < 16)
            board_pin_analog(GPIO_C, static_cast<uint8_t>(c - 10));
    }
    const uint32_t s = reg::dma_stream(reg::DMA2, 2);
    // The stream's registers only take new values once EN reads back 0. The bounded wait's result
    // is not checked.
    reg::at(s + reg::DMA_SxCR) = 0;
    board_wait_bits(s + reg::DMA_SxCR, reg::DMA_SxCR_EN, 0, 0xEFFF);
    reg::at(reg::DMA2 + reg::DMA_LIFCR) = reg::DMA_FLAGS_ALL << reg::dma_flag_shift(2);
    reg::at(s + reg::DMA_SxPAR) = reg::ADC2 + reg::ADC_DR;
    reg::at(s + reg::DMA_SxM0AR) = reinterpret_cast<uint32_t>(buffer);
    // The circular stream rewinds after `buffer_len` halfwords. For slot k to always hold the same
    // channel, `buffer_len` must be a multiple of `channel_count`; for example, 3 channels and 6
    // slots give two scans a round.
    reg::at(s + reg::DMA_SxNDTR) = buffer_len;
    reg::at(s + reg::DMA_SxFCR) = 0;
    reg::at(s + reg::DMA_SxCR) = (1u << reg::DMA_SxCR_CHSEL_SHIFT) | reg::DMA_SxCR_PL_HIGH |
                                 reg::DMA_SxCR_MSIZE_16 | reg::DMA_SxCR_PSIZE_16 |
                                 reg::DMA_SxCR_MINC | reg::DMA_SxCR_CIRC | reg::DMA_SxCR_EN;

    // ADC clock = APB2 / 4; 480 cycles a sample on every channel.
    reg::at(reg::ADC_COMMON_CCR) = (reg::at(reg::ADC_COMMON_CCR) & ~(3u << 16)) | (1u << 16);
    const uint32_t a = reg::ADC2;
    reg::at(a + reg::ADC_CR2) = 0;
    reg::at(a + reg::ADC_CR1) = reg::ADC_CR1_SCAN;  // 12 bits, right-aligned
    // Three bits per channel, and 7 selects 480 cycles. SMPR1 covers channels 10-18 (27 bits) and
    // SMPR2 covers channels 0-9 (30 bits).
    reg::at(a + reg::ADC_SMPR1) = 0x07FFFFFFu;
    reg::at(a + reg::ADC_SMPR2) = 0x3FFFFFFFu;
    // Rank i takes 5 bits in word i/6; for example, rank index 7 goes to sqr[1] bits 5-9.
    uint32_t sqr[3] = {0, 0, 0};  // SQR3 ranks 1-6, SQR2 7-12, SQR1 13-16
    for (uint8_t i = 0; i < channel_count; ++i)
        sqr[i / 6] |= uint32_t{channels[i] & 0x1Fu} << (5u * (i % 6u));
    reg::at(a + reg::ADC_SQR3) = sqr[0];
    reg::at(a + reg::ADC_SQR2) = sqr[1];
    reg::at(a + reg::ADC_SQR1) = sqr[2] | (uint32_t{channel_count - 1u} << 20);
    // CONT rescans without a trigger. DDS keeps issuing DMA requests after the stream's count
    // wraps, which circular mode needs.
    reg::at(a + reg::ADC_CR2) =
        reg::ADC_CR2_ADON | reg::ADC_CR2_CONT | reg::ADC_CR2_DMA | reg::ADC_CR2_DDS;
    platform_busy_wait_us(3);  // the converter's power-up time
    // The conversion starts only after ADON has had its power-up time.
    reg::at(a + reg::ADC_CR2) |= reg::ADC_CR2_SWSTART;
}

// ---------------------------------------------------------------------------------------------
// SPI masters, mode 3, 8-bit frames, software chip select.

namespace {

constexpr uint32_t kSpiBase[PLATFORM_SPI_COUNT] = {reg::SPI1, reg::SPI2, reg::SPI3};
// A byte's exchange gives up after this many status polls and returns 0.
constexpr uint32_t SPI_TX_POLLS = 500;
constexpr uint32_t SPI_RX_POLLS = 501;

// BR value n divides by 2^(n+1), so this picks the smallest power of two at or above `prescaler`,
// capped at 256. For example, 8 gives 2 (divide by 8), 10 gives 3 (divide by 16), and 0..2 gives
// 0.
uint32_t baud_bits(uint32_t prescaler) {
    uint32_t bits = 0;
    for (uint32_t p = 2; p < prescaler && bits < 7; p <<= 1) ++bits;
    return bits;
}

}  // namespace

// Only SPI_3's pins are set up here, and the third argument is ignored. SSM with SSI holds the
// internal select high, so master mode keeps running under software chip select.
void platform_spi_init(PlatformSpi spi, uint32_t prescaler, uint32_t) {
    const uint32_t b = kSpiBase[spi];
    switch (spi) {
        case SPI_3:
            reg::at(reg::RCC_APB1ENR) |= reg::RCC_APB1ENR_SPI3;
            board_pin_alternate(GPIO_B, 3, 6);  // clock
            board_pin_alternate(GPIO_B, 4, 6);  // data in
            board_pin_alternate(GPIO_B, 5, 6);  // data out
            break;
        case SPI_1:
            reg::at(reg::RCC_APB2ENR) |= 1u << 12;
            break;
        case SPI_2:
            reg::at(reg::RCC_APB1ENR) |= 1u << 14;
            break;
    }
    reg::at(b + reg::SPI_CR1) = reg::SPI_CR1_CPHA | reg::SPI_CR1_CPOL | reg::SPI_CR1_MSTR |
                                reg::SPI_CR1_SSM | reg::SPI_CR1_SSI |
                                (baud_bits(prescaler) << reg::SPI_CR1_BR_SHIFT);
    reg::at(b + reg::SPI_CR1) |= reg::SPI_CR1_SPE;
}

void platform_spi_set_prescaler(PlatformSpi spi, uint32_t prescaler) {
    const uint32_t r = kSpiBase[spi] + reg::SPI_CR1;
    // BR may only change while the port is disabled.
    reg::at(r) &= ~reg::SPI_CR1_SPE;
    reg::at(r) =
        (reg::at(r) & ~reg::SPI_CR1_BR_MASK) | (baud_bits(prescaler) << reg::SPI_CR1_BR_SHIFT);
    reg::at(r) |= reg::SPI_CR1_SPE;
}

uint8_t platform_spi_exchange(PlatformSpi spi, uint8_t byte) {
    const uint32_t b = kSpiBase[spi];
    // A timeout returns 0, the same value as a received zero byte. Reading DR after RXNE also
    // clears RXNE for the next exchange.
    if (!board_wait_bits(b + reg::SPI_SR, reg::SPI_SR_TXE, reg::SPI_SR_TXE, SPI_TX_POLLS)) return 0;
    reg::at(b + reg::SPI_DR) = byte;
    if (!board_wait_bits(b + reg::SPI_SR, reg::SPI_SR_RXNE, reg::SPI_SR_RXNE, SPI_RX_POLLS))
        return 0;
    return static_cast<uint8_t>(reg::at(b + reg::SPI_DR) & 0xFFu);
}
