// The board's clock tree as its registers give it: the clocks that run with the PLL locked and
// without it, the baud-rate registers the UARTs get from them, and the PLL's configuration word.
// The emulator's clock controller reads zero, so this arithmetic is checked here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "platform/stm32f4/clocks.h"

namespace {

constexpr uint32_t kSwsPll = 2u << 2;
constexpr uint32_t kPpre1Div4 = 5u << 10, kPpre2Div2 = 4u << 13;
constexpr uint32_t kPllFromCrystal = board_pllcfgr(BOARD_PLLCFGR_RESET, 8, 336, 2, true, 7);
constexpr uint32_t kPllFromHsi = board_pllcfgr(BOARD_PLLCFGR_RESET, 16, 336, 2, false, 7);

struct ClockCase {
    const char* name;
    uint32_t cfgr;
    uint32_t pllcfgr;
    BoardClocks expected;
};

const ClockCase kClockCases[] = {
    {"PllFromTheCrystal",
     kSwsPll | kPpre1Div4 | kPpre2Div2,
     kPllFromCrystal,
     {168000000, 168000000, 42000000, 84000000, 84000000, 168000000}},
    {"PllFromTheInternalOscillator",
     kSwsPll | kPpre1Div4 | kPpre2Div2,
     kPllFromHsi,
     {168000000, 168000000, 42000000, 84000000, 84000000, 168000000}},
    // The PLL never locked: the dividers are not set, every bus runs at 16 MHz.
    {"PllFailed", 0, kPllFromCrystal, {16000000, 16000000, 16000000, 16000000, 16000000, 16000000}},
    // The dividers set but the switch never happened: the buses run divided from 16 MHz.
    {"DividedWithoutThePll",
     kPpre1Div4 | kPpre2Div2,
     kPllFromCrystal,
     {16000000, 16000000, 4000000, 8000000, 8000000, 16000000}},
};

class Clocks : public testing::TestWithParam<ClockCase> {};

TEST_P(Clocks, RunAsTheControllerIsSet) {
    const ClockCase& c = GetParam();
    const BoardClocks got = board_clocks_from_rcc(c.cfgr, c.pllcfgr);
    EXPECT_EQ(got.sysclk, c.expected.sysclk);
    EXPECT_EQ(got.hclk, c.expected.hclk);
    EXPECT_EQ(got.pclk1, c.expected.pclk1);
    EXPECT_EQ(got.pclk2, c.expected.pclk2);
    EXPECT_EQ(got.apb1_timers, c.expected.apb1_timers);
    EXPECT_EQ(got.apb2_timers, c.expected.apb2_timers);
}

// Every rate the firmware sets comes out within 1 % of itself from the clocks that run, on
// either bus, with and without the PLL.
TEST_P(Clocks, EveryUartRateIsMetFromTheRunningBus) {
    const BoardClocks clocks = board_clocks_from_rcc(GetParam().cfgr, GetParam().pllcfgr);
    for (const uint32_t pclk : {clocks.pclk1, clocks.pclk2}) {
        for (const uint32_t baud : {9600u, 19200u, 115200u}) {
            const uint32_t brr = board_uart_brr(pclk, baud);
            const double actual = static_cast<double>(pclk) / brr;
            EXPECT_NEAR(actual, baud, baud * 0.01) << "bus " << pclk << " Hz, BRR " << brr;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tree, Clocks, testing::ValuesIn(kClockCases),
                         [](const testing::TestParamInfo<ClockCase>& info) {
                             return std::string(info.param.name);
                         });

// The radio line at 9600 Bd on APB2: the divider for 84 MHz is ten and a half times the one for
// 16 MHz (a register for one used on the other gives about 914 Bd or 101 kBd).
TEST(UartBrr, FollowsTheBusThatRuns) {
    const BoardClocks pll =
        board_clocks_from_rcc(kSwsPll | kPpre1Div4 | kPpre2Div2, kPllFromCrystal);
    const BoardClocks hsi = board_clocks_from_rcc(0, kPllFromCrystal);
    EXPECT_EQ(board_uart_brr(pll.pclk2, 9600), 8750u);
    EXPECT_EQ(board_uart_brr(hsi.pclk2, 9600), 1667u);
    EXPECT_EQ(board_uart_brr(pll.pclk1, 115200), 365u);
    EXPECT_EQ(board_uart_brr(hsi.pclk1, 115200), 139u);
}

// The PLL's word keeps the reserved bits as the register holds them and sets every field.
TEST(PllConfiguration, KeepsTheReservedBits) {
    EXPECT_EQ(kPllFromCrystal, 0x27405408u);  // bit 29 of the reset value kept
    for (const uint32_t current : {BOARD_PLLCFGR_RESET, 0u, 0xFFFFFFFFu}) {
        const uint32_t word = board_pllcfgr(current, 8, 336, 2, true, 7);
        EXPECT_EQ(word & ~BOARD_PLLCFGR_FIELDS, current & ~BOARD_PLLCFGR_FIELDS) << current;
        EXPECT_EQ(word & BOARD_PLLCFGR_FIELDS, kPllFromCrystal & BOARD_PLLCFGR_FIELDS) << current;
        EXPECT_EQ(board_pll_hz(word, BOARD_HSE_HZ), 168000000u);
    }
}

// The calendar keeps a clock chosen before; otherwise the 32.768 kHz crystal, or, when it never
// starts, the 8 MHz crystal or the internal RC oscillator; each divided to one second.
struct RtcCase {
    RtcClock selected;
    bool lse_ready, hse_runs;
    RtcClock expected;
    uint32_t clock_hz;
};

TEST(RtcClock, FallsBackWhenTheWatchCrystalNeverStarts) {
    const RtcCase cases[] = {
        {RtcClock::None, true, true, RtcClock::Lse, 32768},
        {RtcClock::None, false, true, RtcClock::Hse, BOARD_HSE_HZ / BOARD_RTC_HSE_DIVIDER},
        {RtcClock::None, false, false, RtcClock::Lsi, 32000},
        {RtcClock::Hse, true, true, RtcClock::Hse, BOARD_HSE_HZ / BOARD_RTC_HSE_DIVIDER},
        {RtcClock::Lse, false, true, RtcClock::Lse, 32768},
    };
    for (const RtcCase& c : cases) {
        const RtcClock clock = board_rtc_clock(c.selected, c.lse_ready, c.hse_runs);
        EXPECT_EQ(clock, c.expected);
        const RtcPrescalers p = board_rtc_prescalers(clock, 127, 255);
        EXPECT_LE(p.async_prescaler, 127u);
        EXPECT_LE(p.sync_prescaler, 0x7FFFu);
        EXPECT_EQ((p.async_prescaler + 1) * (p.sync_prescaler + 1), c.clock_hz)
            << static_cast<int>(clock);
    }
}

}  // namespace
