// The sky over the mirror: where the world stands, what time it truly is there, where the sun
// truly is and whether a cloud hides it. The sun comes from the independent reference (the NREL
// solar position algorithm of bench/reference), never from the firmware's own sun model, so that
// a sensor or a report built on it measures the controller instead of agreeing with it.
//
// The world's clock is the board's calendar as it stood when the world first came up (the
// program's --clock, or what the battery kept), read as local time at the world's site, and from
// then on it runs with simulated time alone: a master that later sets the controller's clock
// wrong moves the controller's sun, not the world's.
#pragma once

namespace sim {

struct WorldSite {
    double latitude = 31.1006927;   // degrees, north positive
    double longitude = 118.122734;  // degrees, east positive
    double time_zone_h = 8.0;       // of the local calendar the board keeps
    double elevation_m = 0.0;       // above sea level
};

// Where the mirror stands. The default is the site a fresh controller of the biaxial-reflection
// and tube-sensor builds is configured for; a program sets another before the first boot.
const WorldSite& world_site();
void set_world_site(const WorldSite& site);

// Starts the world's clock from the board's calendar, once per power-up (later calls do
// nothing). A model that needs the time calls it from attach; world_utc_seconds starts it too.
void start_world_clock();
// Universal time now, seconds since 1970-01-01 00:00.
double world_utc_seconds();

struct SunDirection {
    double elevation;  // degrees above the horizon, refraction included (what a sensor sees)
    double azimuth;    // degrees clockwise from north
};
// The true sun at a universal time, seen from the world's site.
SunDirection true_sun(double utc_seconds);
// The same now; computed at most once per simulated millisecond.
SunDirection true_sun_now();

// A cloud in front of the sun: no sharp image, too little light for a sun sensor to act on.
bool sun_clouded();
void set_sun_clouded(bool clouded);

}  // namespace sim
