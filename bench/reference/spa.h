// Solar position after the NREL solar position algorithm (Reda and Andreas, "Solar position
// algorithm for solar radiation applications", Solar Energy 76, 2004; corrigendum 2007), in double
// precision. It is the yardstick the controller's sun models are measured against: written from
// the published description alone and sharing no code with the firmware.
#pragma once

namespace spa {

struct Input {
    // Universal time (UTC), proleptic Gregorian calendar.
    int year, month, day, hour, minute;
    double second;
    double delta_t;                 // TT - UT, seconds
    double longitude;               // degrees, east positive
    double latitude;                // degrees, north positive
    double elevation_m;             // site elevation above sea level, metres
    double pressure_mbar;           // annual mean local pressure
    double temperature_c;           // annual mean local temperature
    double atmos_refract = 0.5667;  // refraction at sunrise and sunset, degrees
};

struct Output {
    double jd;                  // Julian day (UT)
    double l_deg, b_deg, r_au;  // earth heliocentric longitude, latitude, radius vector
    double delta_psi, delta_epsilon,
        epsilon;          // nutation in longitude and obliquity, true obliquity
    double lambda;        // apparent sun longitude
    double nu;            // apparent sidereal time at Greenwich
    double alpha, delta;  // geocentric right ascension and declination
    double h;             // observer local hour angle
    double delta_prime;   // topocentric declination
    double e0;            // topocentric elevation without refraction
    double elevation;     // topocentric elevation with refraction
    double zenith;        // topocentric zenith angle
    double azimuth;       // clockwise from north, 0..360
};

// Julian day of a UT calendar instant (day may carry a fraction through hour/minute/second).
double julian_day(int year, int month, int day, int hour, int minute, double second);

Output compute(const Input& in);

// Calendar arithmetic (proleptic Gregorian) for the tools that feed the reference: days from
// 1970-01-01 of a civil date, and the civil date and time of seconds since 1970-01-01 00:00.
struct Civil {
    int year, month, day, hour, minute;
    double second;
};
long long days_from_civil(int year, int month, int day);
Civil civil_of(double seconds_since_1970);

// The sun at a universal time (seconds since 1970) over a site, in the atmosphere every user of
// the reference takes: a ΔT of 69 s, 1010 mbar and 10 °C.
Output at_utc(double seconds_since_1970, double latitude, double longitude, double elevation_m);

}  // namespace spa
