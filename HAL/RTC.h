// Calendar real-time clock in the battery-backed domain.
#pragma once

#include <cstdint>

void RTC_CLK_Config(void);
void RTC_TimeAndDate_Set(uint16_t year, uint8_t month, uint8_t day, uint8_t week, uint8_t hour,
                         uint8_t minute, uint8_t second);
void Get_RTC_Time(void);
