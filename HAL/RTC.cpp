// Real-time clock: set from the master's time, read into GlobalVariable.Time.
#include "RTC.h"

#include "GlobalDefine.h"
#include "platform.h"

namespace {
constexpr uint32_t RTC_BKP_MARK = 0x32F2;
constexpr uint8_t RTC_FALLBACK_YEAR = 23;  // a year the calendar cannot hold becomes 2023
}  // namespace

void RTC_CLK_Config(void) {
    // Backup-domain access, 32.768 kHz crystal on and selected; the calendar itself is kept.
    platform_rtc_clock_start();
    platform_rtc_init(127, 255, true);
}

void RTC_TimeAndDate_Set(uint16_t year, uint8_t month, uint8_t day, uint8_t week, uint8_t hour,
                         uint8_t minute, uint8_t second) {
    platform_rtc_set_time(PlatformRtcTime{hour, minute, second});
    platform_rtc_write_backup(0, RTC_BKP_MARK);
    uint8_t yy =
        (year > 2000 && year < 2100) ? static_cast<uint8_t>(year - 2000) : RTC_FALLBACK_YEAR;
    platform_rtc_set_date(PlatformRtcDate{yy, month, day, week});
    platform_rtc_write_backup(0, RTC_BKP_MARK);
}

void Get_RTC_Time(void) {
    PlatformRtcTime t{};
    PlatformRtcDate d{};
    platform_rtc_get_time(&t);
    platform_rtc_get_date(&d);
    GlobalVariable.Time.Second = t.seconds;
    GlobalVariable.Time.Minute = t.minutes;
    GlobalVariable.Time.Hour = t.hours;
    GlobalVariable.Time.TodayTime =
        static_cast<float>(t.hours) + static_cast<float>(t.minutes) / 60.0f;
    GlobalVariable.Time.Day = d.date;
    GlobalVariable.Time.Month = d.month;
    GlobalVariable.Time.Year = static_cast<uint16_t>(2000 + d.year);
}
