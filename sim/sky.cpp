#include "sim/sky.h"

#include <cstdint>

#include "bench/reference/spa.h"
#include "platform/host/board.h"
#include "platform/host/machine.h"

namespace sim {

namespace {

// Seconds from 1970-01-01 to 2000-01-01, where the board's calendar counts from.
constexpr double kUnixAt2000 = 946684800.0;

WorldSite g_site;

// What survives a reset of the board: the clock's origin and the weather in front of the sun.
struct Sky {
    uint32_t clock_started;
    double local_at_zero;  // the site's local calendar at simulated time 0, seconds from 2000
    uint32_t clouded;
};
Sky& sky() {
    return host::persistent<Sky>("world-sky");
}

double now_seconds() {
    return static_cast<double>(host::now_us()) / 1e6;
}

struct SunCache {
    uint32_t generation = 0;
    uint64_t at_ms = UINT64_MAX;
    SunDirection sun{};
};
SunCache g_cache;

}  // namespace

const WorldSite& world_site() {
    return g_site;
}

void set_world_site(const WorldSite& site) {
    g_site = site;
    g_cache.at_ms = UINT64_MAX;
}

void start_world_clock() {
    Sky& s = sky();
    if (s.clock_started) return;
    const host::RtcState& r = host::rtc();
    // The calendar to the microsecond, not just its whole seconds.
    const double calendar =
        static_cast<double>(r.base_seconds) +
        (static_cast<double>(host::now_us()) - static_cast<double>(r.base_us)) / 1e6;
    s.local_at_zero = calendar - now_seconds();
    s.clock_started = 1;
}

double world_utc_seconds() {
    start_world_clock();
    return sky().local_at_zero + now_seconds() - g_site.time_zone_h * 3600.0 + kUnixAt2000;
}

SunDirection true_sun(double utc_seconds) {
    const spa::Output o =
        spa::at_utc(utc_seconds, g_site.latitude, g_site.longitude, g_site.elevation_m);
    return SunDirection{o.elevation, o.azimuth};
}

SunDirection true_sun_now() {
    const uint64_t ms = host::now_us() / 1000;
    if (g_cache.generation != host::persistent_generation() || g_cache.at_ms != ms) {
        g_cache.sun = true_sun(world_utc_seconds());
        g_cache.at_ms = ms;
        g_cache.generation = host::persistent_generation();
    }
    return g_cache.sun;
}

bool sun_clouded() {
    return sky().clouded != 0;
}

void set_sun_clouded(bool clouded) {
    sky().clouded = clouded ? 1 : 0;
}

}  // namespace sim
