// The clock tree's arithmetic, apart from the registers: which clocks a configuration of the
// clock controller gives, the PLL configuration word, and what the peripherals derive from
// the clocks. Plain functions of register values, so that the host's tests can check them.
#pragma once

#include <cstdint>

// The board's crystal and the internal oscillator the chip starts on.
constexpr uint32_t BOARD_HSE_HZ = 8000000u;
constexpr uint32_t BOARD_HSI_HZ = 16000000u;

// RCC_CFGR's bus dividers: HPRE (bits 4-7), PPRE1 (10-12), PPRE2 (13-15).
constexpr uint32_t BOARD_CFGR_DIVIDERS = (0xFu << 4) | (0x3Fu << 10);
// RCC_PLLCFGR fields: PLLM, PLLN, PLLP, PLLSRC, PLLQ. The bits between them are reserved and
// keep their reset value (0x24003010 sets one of them, bit 29).
constexpr uint32_t BOARD_PLLCFGR_FIELDS =
    0x3Fu | (0x1FFu << 6) | (3u << 16) | (1u << 22) | (0xFu << 24);
constexpr uint32_t BOARD_PLLCFGR_RESET = 0x24003010u;

// The clocks that run: the core, the AHB bus, the two APB buses and the timers on each (which
// run at twice their bus clock whenever that bus is divided).
struct BoardClocks {
    uint32_t sysclk;
    uint32_t hclk;
    uint32_t pclk1;
    uint32_t pclk2;
    uint32_t apb1_timers;
    uint32_t apb2_timers;
};

constexpr uint32_t board_ahb_divider(uint32_t hpre) {
    if ((hpre & 8u) == 0) return 1;
    constexpr uint32_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return kDividers[hpre & 7u];
}

constexpr uint32_t board_apb_divider(uint32_t ppre) {
    return (ppre & 4u) == 0 ? 1u : 2u << (ppre & 3u);
}

// What the PLL's P output gives for a configuration word.
constexpr uint32_t board_pll_hz(uint32_t pllcfgr, uint32_t hse_hz) {
    const uint32_t m = pllcfgr & 0x3Fu;
    const uint32_t n = (pllcfgr >> 6) & 0x1FFu;
    const uint32_t p = 2u * (((pllcfgr >> 16) & 3u) + 1u);
    const uint32_t source = (pllcfgr & (1u << 22)) ? hse_hz : BOARD_HSI_HZ;
    if (m == 0) return 0;
    return static_cast<uint32_t>(uint64_t{source} / m * n / p);
}

// The clocks as the controller's registers say they run: the source the switch reports
// (RCC_CFGR.SWS), not the one asked for, and the dividers as set.
constexpr BoardClocks board_clocks_from_rcc(uint32_t cfgr, uint32_t pllcfgr,
                                            uint32_t hse_hz = BOARD_HSE_HZ) {
    uint32_t sysclk = BOARD_HSI_HZ;
    switch ((cfgr >> 2) & 3u) {  // SWS
        case 1:
            sysclk = hse_hz;
            break;
        case 2:
            sysclk = board_pll_hz(pllcfgr, hse_hz);
            break;
        default:
            break;
    }
    BoardClocks c{};
    c.sysclk = sysclk;
    c.hclk = sysclk / board_ahb_divider((cfgr >> 4) & 0xFu);
    const uint32_t d1 = board_apb_divider((cfgr >> 10) & 7u);
    const uint32_t d2 = board_apb_divider((cfgr >> 13) & 7u);
    c.pclk1 = c.hclk / d1;
    c.pclk2 = c.hclk / d2;
    c.apb1_timers = d1 == 1 ? c.pclk1 : 2u * c.pclk1;
    c.apb2_timers = d2 == 1 ? c.pclk2 : 2u * c.pclk2;
    return c;
}

// A PLL configuration word from the one in the register: the fields replaced, the reserved
// bits as they were. p is the division (2, 4, 6 or 8).
constexpr uint32_t board_pllcfgr(uint32_t current, uint32_t m, uint32_t n, uint32_t p,
                                 bool from_hse, uint32_t q) {
    return (current & ~BOARD_PLLCFGR_FIELDS) | (m & 0x3Fu) | ((n & 0x1FFu) << 6) |
           (((p / 2u - 1u) & 3u) << 16) | (from_hse ? 1u << 22 : 0u) | ((q & 0xFu) << 24);
}

// A UART's baud-rate register for a rate from the clock of its bus, sixteen samples a bit: the
// divider in sixteenths, rounded to the nearest.
constexpr uint32_t board_uart_brr(uint32_t pclk, uint32_t baud) {
    return baud ? (pclk + baud / 2u) / baud : 0u;
}

// The calendar's clock (RCC_BDCR.RTCSEL). The 32.768 kHz crystal is the one meant; when it
// never starts, the calendar runs from the 8 MHz crystal divided to 1 MHz (RTCPRE = 8) while
// the board is powered, or, without that crystal too, from the internal 32 kHz RC oscillator
// (a few per cent off). Either keeps the calendar counting, and the master's time writes
// correct it; neither runs on the backup supply. The choice holds until the backup domain is
// reset: a calendar that already runs keeps its clock.
enum class RtcClock : uint32_t { None = 0, Lse = 1, Lsi = 2, Hse = 3 };
constexpr uint32_t BOARD_RTC_HSE_DIVIDER = 8;

constexpr RtcClock board_rtc_clock(RtcClock selected, bool lse_ready, bool hse_runs) {
    if (selected != RtcClock::None) return selected;
    if (lse_ready) return RtcClock::Lse;
    return hse_runs ? RtcClock::Hse : RtcClock::Lsi;
}

// The calendar's two prescalers (each register value is the division less one) for a 1 Hz
// calendar from its clock; the firmware's own pair is meant for the 32.768 kHz crystal.
struct RtcPrescalers {
    uint32_t async_prescaler;
    uint32_t sync_prescaler;
};
constexpr RtcPrescalers board_rtc_prescalers(RtcClock clock, uint32_t async_prescaler,
                                             uint32_t sync_prescaler) {
    switch (clock) {
        case RtcClock::Hse:
            return {124, BOARD_HSE_HZ / BOARD_RTC_HSE_DIVIDER / 125 - 1};  // 1 MHz
        case RtcClock::Lsi:
            return {127, 32000 / 128 - 1};  // 32 kHz
        default:
            return {async_prescaler, sync_prescaler};
    }
}
