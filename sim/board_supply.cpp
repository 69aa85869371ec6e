/*
 * Turns supply voltages and temperatures into the 12-bit ADC counts the board firmware reads.
 * Levels given to set() are stored and, once attached, pushed by apply() to up to six wired ADC
 * channels. Voltages go through resistor-divider ratios, the battery NTC through a beta formula,
 * and the board NTC through an interpolated table.
 */
#include "sim/board_supply.h"

#include <cmath>

#include "platform/host/drive.h"

namespace sim {

namespace {

// The board NTC divider, counts at each whole degree from -30 degC.
constexpr uint16_t kBoardNtc[131] = {
    3877, 3864, 3850, 3836, 3820, 3804, 3788, 3770, 3752, 3733, 3713, 3693, 3671, 3649, 3626,
    3602, 3577, 3551, 3524, 3497, 3468, 3439, 3409, 3377, 3345, 3312, 3279, 3244, 3208, 3172,
    3135, 3097, 3058, 3019, 2979, 2938, 2897, 2855, 2812, 2769, 2726, 2682, 2637, 2593, 2548,
    2503, 2457, 2412, 2366, 2320, 2275, 2229, 2184, 2138, 2093, 2048, 2003, 1959, 1915, 1871,
    1828, 1785, 1742, 1701, 1659, 1618, 1578, 1539, 1500, 1461, 1424, 1386, 1350, 1314, 1279,
    1245, 1212, 1179, 1147, 1115, 1085, 1054, 1025, 997,  969,  941,  915,  889,  864,  839,
    815,  792,  770,  748,  726,  705,  685,  665,  646,  628,  610,  592,  575,  559,  543,
    527,  512,  497,  483,  469,  456,  443,  430,  418,  406,  395,  384,  373,  362,  352,
    342,  333,  323,  314,  306,  297,  289,  281,  273,  266,  259,
};

// The negated test sends NaN, zero and negatives to 0. Values above 4095 are clamped, and
// everything else is rounded.
uint16_t clamp_counts(double c) {
    if (!(c > 0.0)) return 0;
    if (c > 4095.0) return 4095;
    return static_cast<uint16_t>(std::lround(c));
}

}  // namespace

// For example, 24 V over ratio 11 is 2.18 V at the pin: 2.18 / 3.3 × 4095 gives 2707 counts.
uint16_t BoardSupply::divider_counts(double volts, double ratio) {
    return clamp_counts(volts / ratio / 3.3 * 4095.0);
}

uint16_t BoardSupply::battery_ntc_counts(double celsius) {
    // Beta 3950 with 10 k at 25 °C against a 10 k resistor. At 25 °C, r is 10, so the result is
    // 2048 counts.
    const double r = 10.0 * std::exp(3950.0 * (1.0 / (celsius + 273.15) - 1.0 / 298.15));
    return clamp_counts(4096.0 * r / (r + 10.0));
}

uint16_t BoardSupply::board_ntc_counts(double celsius) {
    const double x = celsius + 30.0;
    // Below -30 °C and above 100 °C the ends of the table are held. This also keeps i + 1 within
    // the table.
    if (x <= 0.0) return kBoardNtc[0];
    if (x >= 130.0) return kBoardNtc[130];
    const int i = static_cast<int>(std::floor(x));
    const double f = x - i;
    // At 25.5 °C, x is 55.5, which interpolates between 2048 and 2003 to give 2026.
    return clamp_counts(kBoardNtc[i] + (kBoardNtc[i + 1] - kBoardNtc[i]) * f);
}

void BoardSupply::apply() const {
    const uint16_t counts[6] = {
        divider_counts(l_.battery_v, 11.0), battery_ntc_counts(l_.battery_c),
        board_ntc_counts(l_.board_c),       divider_counts(l_.ac24_v, 11.0),
        divider_counts(l_.motor_v, 12.0),   divider_counts(l_.dc12_v, 11.0),
    };
    // Entry k goes to adc[k]; unwired entries are skipped.
    for (int k = 0; k < 6; ++k)
        if (w_.adc[k] != kNoLine) host::adc_set(static_cast<uint8_t>(w_.adc[k]), counts[k]);
}

void BoardSupply::set(const SupplyLevels& levels) {
    l_ = levels;
    // Before attach, the levels are only stored; attach applies them.
    if (attached_) apply();
}

void BoardSupply::attach(const Wiring& wiring) {
    w_ = wiring;
    attached_ = true;
    apply();
}

}  // namespace sim
