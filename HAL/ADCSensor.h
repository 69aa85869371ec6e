// Analog sensing: ADC2 scans nine channels continuously into a circular buffer of 100 scans;
// the sampling task averages each channel and converts the averages into volts, degrees and
// the motor drive's supply and current zero points.
#pragma once

#include <cstdint>

constexpr int ADC2_CHANNELS = 9;
constexpr int ADC2_SCANS = 100;
constexpr int ADC2_BUFFER_LEN = ADC2_CHANNELS * ADC2_SCANS;
constexpr int NTC_TABLE_LEN = 131;  // -30 .. +100 degC

// Written by the DMA: sample k belongs to channel k mod 9 (scan order below).
extern volatile uint16_t ADC2ConvertedValue[ADC2_BUFFER_LEN];
// Channel averages in raw counts, refreshed by Get_ADC2_Value.
extern volatile uint16_t Adc2MidleBuf[ADC2_CHANNELS];
// Board-temperature divider counts at each whole degree from -30 degC, strictly decreasing.
extern const uint32_t ntc[NTC_TABLE_LEN];

#define VBAT_ADC_VALUE (Adc2MidleBuf[0])
#define BATTEMP_ADC_VALUE (Adc2MidleBuf[1])
#define M0_CURRENT_VALUE (Adc2MidleBuf[2])
#define M1_CURRENT_VALUE (Adc2MidleBuf[3])
#define CURRENT_SENSOR_VALUE (Adc2MidleBuf[4])
#define BoardTemp_ADC_VALUE (Adc2MidleBuf[5])
#define AC24V_ADC_VALUE (Adc2MidleBuf[6])
#define VM24V_ADC_VALUE (Adc2MidleBuf[7])
#define DC12V_ADC_VALUE (Adc2MidleBuf[8])

// Starts the scan and takes the motor-current zero points (the motors are off then).
void Adc2_Init(void);
void Get_ADC2_Value(void);
uint16_t Get_Adc2_Average(uint8_t ch, uint8_t count);

void GetBat_Voltage(float* batV);
void GetAC24V_Voltage(float* ac24);
void GetDC12Valtage(float* V);
void GetBAT_Temperature(float* temperature);
void GetTempFromRntc(float* Temp, float r_ntc);
void GetBoardTemp(int16_t* tmp);
// Stores the motor supply in millivolts into both drive records; with a pointer also the
// supply in volts. The drive tick calls it without one.
void GetMotorValtage(float* V);
// Motor currents in amperes, from the drivers' averages.
constexpr float MILLIAMPERES_PER_AMPERE = 1000.0f;
void GetM0_Current(float* current);
void GetM1_Current(float* current);
void GetHighSideCurrent(float* I);
