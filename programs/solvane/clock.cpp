/*
 * Sets the board's calendar before its first boot: left as the battery kept it, taken from
 * --clock, or taken from the host's universal time moved by the time zone the firmware will start
 * with. That zone comes from the stored configuration, so the host-derived calendar is in the same
 * local time the firmware will assume. The returned text is only for the banner.
 */
#include "programs/solvane/clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "FlashStorageHAL.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "platform/host/board.h"
#include "programs/host/data_dir.h"

namespace host {

namespace {

// The calendar holds the site's local time: the host's clock is universal time, moved by the
// time zone the controller will start with (its stored configuration, else the default).
float starting_time_zone() {
    // A failed read, a non-finite zone or one outside -12 to +14 hours falls back to the default,
    // so a blank or damaged parameter sector never shifts the calendar.
    ConfigParaDef stored{};
    if (ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&stored), CONFIG_PARA_HALFWORDS) == 0 &&
        std::isfinite(stored.TimeZone) && stored.TimeZone >= -12.0f && stored.TimeZone <= 14.0f)
        return stored.TimeZone;
    return CONFIG_DEFAULT_TIME_ZONE;
}

}  // namespace

std::string set_initial_clock(const ClockChoice& clock, bool had_calendar, const char* program) {
    if (clock.kind == ClockChoice::kNone)
        return had_calendar ? "kept by the board's battery (" + backup_domain_source() + ")"
                            : "a fresh calendar, nothing stored (set it with --clock or a master)";
    int64_t seconds = clock.seconds;
    std::string source = "from --clock";
    if (clock.kind == ClockChoice::kHost) {
        const float zone = starting_time_zone();
        char b[96];
        std::snprintf(b, sizeof b,
                      "from the host's clock (universal time moved by the time zone, %+g h)",
                      double(zone));
        source = b;
        // The zone is applied to the epoch before gmtime_r, so the broken-down fields are already
        // local: zone 8 adds 28800 s, zone -3.5 subtracts 12600 s.
        const time_t now = time(nullptr) + static_cast<time_t>(std::lround(zone * 3600.0f));
        struct tm tm {};
        gmtime_r(&now, &tm);
        seconds = civil_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec);
    }
    // The stored calendar is read and reported before rtc_set_seconds overwrites it.
    if (had_calendar) {
        CivilTime c{};
        seconds_to_civil(rtc_seconds_now(), &c);
        std::fprintf(stderr,
                     "%s: --clock replaces the stored calendar (%04d-%02d-%02dT%02d:%02d:%02d)\n",
                     program, c.year, c.month, c.day, c.hour, c.minute, c.second);
    }
    rtc_set_seconds(seconds);
    return source;
}

}  // namespace host
