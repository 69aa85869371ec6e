/*
 * Turns the DMA-filled ADC2 scan buffer into per-channel averages and those into volts, degrees
 * and drive values. Adc2_Init starts the scan, takes one set of averages and keeps the two
 * motor-current channels as the drives' zero offsets. Get_ADC2_Value refreshes Adc2MidleBuf from
 * all 100 scans, and every getter reads only that buffer, so a value is as old as the last
 * refresh. GetMotorValtage also writes the supply into both mci records.
 */
#include "ADCSensor.h"

#include "MotDriver.h"
#include "platform_drive.h"

volatile uint16_t ADC2ConvertedValue[ADC2_BUFFER_LEN];
volatile uint16_t Adc2MidleBuf[ADC2_CHANNELS];

// clang-format off
const uint32_t ntc[NTC_TABLE_LEN] = {
    3877, 3864, 3850, 3836, 3820, 3804, 3788, 3770, 3752, 3733,
    3713, 3693, 3671, 3649, 3626, 3602, 3577, 3551, 3524, 3497,
    3468, 3439, 3409, 3377, 3345, 3312, 3279, 3244, 3208, 3172,
    3135, 3097, 3058, 3019, 2979, 2938, 2897, 2855, 2812, 2769,
    2726, 2682, 2637, 2593, 2548, 2503, 2457, 2412, 2366, 2320,
    2275, 2229, 2184, 2138, 2093, 2048, 2003, 1959, 1915, 1871,
    1828, 1785, 1742, 1701, 1659, 1618, 1578, 1539, 1500, 1461,
    1424, 1386, 1350, 1314, 1279, 1245, 1212, 1179, 1147, 1115,
    1085, 1054, 1025,  997,  969,  941,  915,  889,  864,  839,
     815,  792,  770,  748,  726,  705,  685,  665,  646,  628,
     610,  592,  575,  559,  543,  527,  512,  497,  483,  469,
     456,  443,  430,  418,  406,  395,  384,  373,  362,  352,
     342,  333,  323,  314,  306,  297,  289,  281,  273,  266, 259,
};
// clang-format on

namespace {

// ADC channel numbers in scan order: battery, battery NTC, motor 0 and 1 current, current
// sensor, board NTC, 24 V AC, 24 V motor supply, 12 V DC.
const uint8_t kScan[ADC2_CHANNELS] = {0, 3, 4, 6, 8, 9, 10, 12, 13};

// Pins anything above the 12-bit range to full scale 4095.
uint16_t clamp(uint16_t a) {
    return a < 4096 ? a : 4095;
}

// 3.3 V reference behind an 11:1 divider.
float divider_volts(uint16_t a) {
    // Full scale 4095 gives 36.3 V, and a count of 2048 gives about 18.15 V.
    return static_cast<float>(clamp(a)) / 4095.0f * 3.3f * 11.0f;
}

}  // namespace

void Adc2_Init(void) {
    platform_adc_scan_start(kScan, ADC2_CHANNELS, ADC2ConvertedValue, ADC2_BUFFER_LEN);
    Get_ADC2_Value();
    mci[0].offSet = Adc2MidleBuf[2];
    mci[1].offSet = Adc2MidleBuf[3];
}

// Averages samples ch, ch + 9, ch + 18 and so on, and returns 0 for a zero count or an unknown
// channel; 100 samples of at most 4095 fit easily in the 32-bit sum.
uint16_t Get_Adc2_Average(uint8_t ch, uint8_t count) {
    if (count == 0 || ch >= ADC2_CHANNELS) return 0;
    uint32_t sum = 0;
    for (uint32_t j = 0; j < count && ch + ADC2_CHANNELS * j < ADC2_BUFFER_LEN; ++j)
        sum += ADC2ConvertedValue[ch + ADC2_CHANNELS * j];
    return static_cast<uint16_t>(sum / count);
}

void Get_ADC2_Value(void) {
    for (uint8_t i = 0; i < ADC2_CHANNELS; ++i) Adc2MidleBuf[i] = Get_Adc2_Average(i, ADC2_SCANS);
}

void GetBat_Voltage(float* batV) {
    const float v = divider_volts(VBAT_ADC_VALUE);
    *batV = v > 0.0f ? v : 0.0f;
}

void GetAC24V_Voltage(float* ac24) {
    const float v = divider_volts(AC24V_ADC_VALUE);
    *ac24 = v > 0.0f ? v : 0.0f;
}

void GetDC12Valtage(float* V) {
    *V = divider_volts(DC12V_ADC_VALUE);
}

// Piecewise-linear fit of temperature against resistance in kilo-ohms; for example r = 10 gives
// 61.663 - 37.804 = 23.9 degC.
void GetTempFromRntc(float* Temp, float r) {
    if (r <= 4.8f)
        *Temp = 90.173f - 9.7509f * r;
    else if (r <= 10.0f)
        *Temp = 61.663f - 3.7804f * r;
    else if (r <= 14.3f)
        *Temp = static_cast<float>(45.304 - 2.0663 * static_cast<double>(r));
    else if (r <= 22.4f)
        *Temp = 33.619f - 1.2697f * r;
    else if (r <= 28.5f)
        *Temp = 25.169f - 0.884f * r;
    else
        *Temp = 7.3795f - 0.3557f * r;
}

void GetBAT_Temperature(float* temperature) {
    const uint16_t a = BATTEMP_ADC_VALUE;
    // A count at or beyond full scale would divide by zero or go negative: it reads as the
    // coldest end of the curve (an open NTC).
    const float below = a < 4096 ? static_cast<float>(4096 - a) : 1.0f;
    // The NTC sits below a 10 k resistor, so r = 10 k * a / (4096 - a) in kilo-ohms; a = 2048
    // gives 10.0.
    const float r = static_cast<float>(a) * 10000.0f / below / 1000.0f;
    GetTempFromRntc(temperature, r);
}

// Table index i stands for i - 30 degC, and t is in tenths of a degree before the final division,
// which truncates to whole degrees. A count of 2048 stops at i = 55 with f = 0, so t = 250 and the
// result is 25. A count above 3877 gives -30, and one below 259 gives 100.
void GetBoardTemp(int16_t* tmp) {
    const uint32_t a = BoardTemp_ADC_VALUE;
    uint32_t i = 0;
    while (i < NTC_TABLE_LEN && a < ntc[i]) ++i;
    int32_t t;
    if (i == 0)
        t = -300;
    else if (i == NTC_TABLE_LEN)
        t = 1001;
    else {
        const uint32_t f = (a - ntc[i]) * 10 / (ntc[i - 1] - ntc[i]);
        t = static_cast<int32_t>(10 * i) - static_cast<int32_t>(f) - 300;
    }
    *tmp = static_cast<int16_t>(t / 10);
}

void GetMotorValtage(float* V) {
    const uint32_t a = VM24V_ADC_VALUE;
    // 3300 mV over 4096 counts times 12: full scale 4095 gives 39590 mV, and the product stays
    // within 32 bits.
    const uint16_t mv = static_cast<uint16_t>((a * 3300u * 12u) >> 12);
    mci[0].voltage = mv;
    mci[1].voltage = mv;
    if (V) {
        const float v = divider_volts(static_cast<uint16_t>(a));
        *V = v > 0.0f ? v : 0.0f;
    }
}

// The driver averages in milliamperes; the shared state, the protection and the registers (tenths
// of an ampere) take amperes.
void GetM0_Current(float* current) {
    *current = static_cast<float>(mci[0].current) / MILLIAMPERES_PER_AMPERE;
}

void GetM1_Current(float* current) {
    *current = static_cast<float>(mci[1].current) / MILLIAMPERES_PER_AMPERE;
}

// Does nothing, so the caller's value is left as it was.
void GetHighSideCurrent(float*) {}
