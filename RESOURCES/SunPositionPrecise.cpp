// The precise sun position: double precision throughout, the Julian day from the full date and
// time, the earth's heliocentric longitude from the leading periodic terms of the planetary
// theory (VSOP87 as tabulated by Meeus), nutation, aberration, the observer's parallax and the
// refraction of a standard atmosphere. Good to about 0.001 degree for this century; the
// terms left out are each below 0.0006 degree and together well inside that.
#include <cmath>

#include "AstronomicalAlgorithms.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Terrestrial minus universal time, seconds: held fixed at its value of the 2020s. Off by a
// minute it would move the sun by less than 0.001 degree.
constexpr double kDeltaT = 69.0;

struct Term {
    double a, b, c;  // a cos(b + c tau), a in 1e-8 rad (or AU)
};

// Earth's heliocentric longitude: every term of the series down to 1e-6 rad.
constexpr Term kL0[] = {
    {175347046, 0, 0},           {3341656, 4.6692568, 6283.07585},
    {34894, 4.6261, 12566.1517}, {3497, 2.7441, 5753.3849},
    {3418, 2.8289, 3.5231},      {3136, 3.6277, 77713.7715},
    {2676, 4.4181, 7860.4194},   {2343, 6.1352, 3930.2097},
    {1324, 0.7425, 11506.7698},  {1273, 2.0371, 529.691},
    {1199, 1.1096, 1577.3435},   {990, 5.233, 5884.927},
    {902, 2.045, 26.298},        {857, 3.508, 398.149},
    {780, 1.179, 5223.694},      {753, 2.533, 5507.553},
    {505, 4.583, 18849.228},     {492, 4.205, 775.523},
    {357, 2.92, 0.067},          {317, 5.849, 11790.629},
    {284, 1.899, 796.298},       {271, 0.315, 10977.079},
    {243, 0.345, 5486.778},      {206, 4.806, 2544.314},
    {205, 1.869, 5573.143},      {202, 2.458, 6069.777},
    {156, 0.833, 213.299},       {132, 3.411, 2942.463},
    {126, 1.083, 20.775},        {115, 0.645, 0.98},
    {103, 0.636, 4694.003},      {102, 0.976, 15720.839},
    {102, 4.267, 7.114},
};
// Multiplied by tau (millennia, about 0.03 now): the leading terms suffice.
constexpr Term kL1[] = {
    {628331966747.0, 0, 0},
    {206059, 2.678235, 6283.07585},
    {4303, 2.6351, 12566.1517},
    {425, 1.59, 3.523},
};
constexpr Term kL2[] = {{52919, 0, 0}, {8720, 1.0721, 6283.0758}};
// Latitude: never above 1e-5 degree; its two leading terms.
constexpr Term kB0[] = {{280, 3.199, 84334.662}, {102, 5.422, 5507.553}};
// Radius vector: it only scales aberration and parallax.
constexpr Term kR0[] = {
    {100013989, 0, 0},
    {1670700, 3.0984635, 6283.07585},
    {13956, 3.05525, 12566.1517},
};
constexpr Term kR1[] = {{103019, 1.10749, 6283.07585}};

// Nutation: the terms above 0.05 arc second. Multiples of D, M, M', F, Omega; coefficients in
// 0.0001 arc second (longitude a + b T, obliquity c + d T).
struct NutationTerm {
    signed char d, m, mp, f, om;
    double a, b, c, d_;
};
constexpr NutationTerm kNutation[] = {
    {0, 0, 0, 0, 1, -171996, -174.2, 92025, 8.9}, {-2, 0, 0, 2, 2, -13187, -1.6, 5736, -3.1},
    {0, 0, 0, 2, 2, -2274, -0.2, 977, -0.5},      {0, 0, 0, 0, 2, 2062, 0.2, -895, 0.5},
    {0, 1, 0, 0, 0, 1426, -3.4, 54, -0.1},        {0, 0, 1, 0, 0, 712, 0.1, -7, 0},
    {-2, 1, 0, 2, 2, -517, 1.2, 224, -0.6},       {0, 0, 0, 2, 1, -386, -0.4, 200, 0},
};

template <int N>
double Series(const Term (&terms)[N], double tau) {
    double s = 0.0;
    for (const Term& t : terms) s += t.a * std::cos(t.b + t.c * tau);
    return s;
}

double Wrap360(double deg) {
    const double x = std::fmod(deg, 360.0);
    return x < 0.0 ? x + 360.0 : x;
}

// Days from 1 January 2000 to the given civil date (proleptic Gregorian).
long DaysFrom2000(int year, int month, int day) {
    const long y = year - (month <= 2 ? 1 : 0);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long mp = (month + 9) % 12;
    const long doy = (153 * mp + 2) / 5 + day - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 730425;  // 730425: days from 0000-03-01 to 2000-01-01
}

}  // namespace

SunPosition CalcSunPositionPrecise(const SunClock& clock, const SunSite& site) {
    const double lat = site.Latitude;
    const double lon = site.Longitude;
    const double tz = site.TimeZone;

    // Days from J2000.0 (2000-01-01 12:00 UT), universal time and terrestrial time.
    const double seconds_of_day = clock.Hour * 3600.0 + clock.Minute * 60.0 + clock.Second;
    const double d_ut = static_cast<double>(DaysFrom2000(clock.Year, clock.Month, clock.Day)) -
                        0.5 + seconds_of_day / 86400.0 - tz / 24.0;
    const double t_tt = (d_ut + kDeltaT / 86400.0) / 36525.0;  // Julian centuries
    const double tau = t_tt / 10.0;                            // Julian millennia

    // Geocentric ecliptic longitude and latitude of the sun, radius vector.
    const double l_rad =
        (Series(kL0, tau) + tau * (Series(kL1, tau) + tau * Series(kL2, tau))) / 1e8;
    const double b_rad = Series(kB0, tau) / 1e8;
    const double r_au = (Series(kR0, tau) + tau * Series(kR1, tau)) / 1e8;
    const double theta = Wrap360(l_rad / kDeg + 180.0);
    const double beta = -b_rad / kDeg;

    // Nutation in longitude and obliquity, degrees.
    const double D = 297.85036 + 445267.111480 * t_tt;
    const double M = 357.52772 + 35999.050340 * t_tt;
    const double Mp = 134.96298 + 477198.867398 * t_tt;
    const double F = 93.27191 + 483202.017538 * t_tt;
    const double Om = 125.04452 - 1934.136261 * t_tt;
    double dpsi = 0.0, deps = 0.0;
    for (const NutationTerm& n : kNutation) {
        const double arg = (n.d * D + n.m * M + n.mp * Mp + n.f * F + n.om * Om) * kDeg;
        dpsi += (n.a + n.b * t_tt) * std::sin(arg);
        deps += (n.c + n.d_ * t_tt) * std::cos(arg);
    }
    dpsi /= 36000000.0;
    deps /= 36000000.0;

    // True obliquity; apparent longitude after aberration.
    const double eps = 23.439291111 - 0.013004167 * t_tt + deps;
    const double lambda = theta + dpsi - 20.4898 / (3600.0 * r_au);

    // Right ascension and declination.
    const double sl = std::sin(lambda * kDeg), cl = std::cos(lambda * kDeg);
    const double se = std::sin(eps * kDeg), ce = std::cos(eps * kDeg);
    const double sb = std::sin(beta * kDeg), cb = std::cos(beta * kDeg);
    const double alpha = std::atan2(sl * ce - (sb / cb) * se, cl) / kDeg;
    const double sin_decl = sb * ce + cb * se * sl;
    const double decl = std::asin(sin_decl) / kDeg;

    // Apparent sidereal time at Greenwich and the local hour angle.
    const double jc_ut = d_ut / 36525.0;
    const double gast =
        280.46061837 + 360.98564736629 * d_ut + 0.000387933 * jc_ut * jc_ut + dpsi * ce;
    const double H = Wrap360(gast + lon - alpha);

    // Geocentric elevation and azimuth (clockwise from north). atan2 keeps the azimuth defined
    // with the sun at the zenith, where it is of no consequence.
    const double sphi = std::sin(lat * kDeg), cphi = std::cos(lat * kDeg);
    const double sh = std::sin(H * kDeg), ch = std::cos(H * kDeg);
    const double cdecl = std::cos(decl * kDeg);
    double sin_e = sphi * sin_decl + cphi * cdecl * ch;
    if (sin_e > 1.0) sin_e = 1.0;
    if (sin_e < -1.0) sin_e = -1.0;
    const double e_geo = std::asin(sin_e) / kDeg;
    const double azimuth =
        Wrap360(std::atan2(sh, ch * sphi - sin_decl / cdecl * cphi) / kDeg + 180.0);

    // Parallax of an observer at sea level (at most 8.8 arc seconds), then the refraction of a
    // standard atmosphere (1010 mbar, 10 C) down to the apparent horizon.
    const double e0 = e_geo - 8.794 / (3600.0 * r_au) * std::cos(e_geo * kDeg);
    // Below the apparent horizon the published formula stops at once, a step of 0.6 degree;
    // here the refraction of the horizon fades out over the next degree, so that the elevation
    // keeps rising smoothly through sunrise.
    constexpr double kHorizon = -(0.26667 + 0.5667);
    const double e_refr = e0 >= kHorizon ? e0 : kHorizon;
    double refraction = 1.02 / (60.0 * std::tan((e_refr + 10.3 / (e_refr + 5.11)) * kDeg));
    if (e0 < kHorizon) refraction *= std::fmax(0.0, 1.0 - (kHorizon - e0));

    // Equation of time from the true and the mean hour angle, minutes; sunrise and sunset at
    // the apparent horizon (90.833 degrees) for this instant's declination.
    double eot_deg = H - (seconds_of_day / 240.0 - tz * 15.0 + lon - 180.0);
    eot_deg = std::fmod(eot_deg, 360.0);
    if (eot_deg > 180.0) eot_deg -= 360.0;
    if (eot_deg < -180.0) eot_deg += 360.0;
    const double eot = 4.0 * eot_deg;
    const double cos_ha =
        std::cos(90.833 * kDeg) / (cphi * cdecl) - (sphi / cphi) * (sin_decl / cdecl);
    const double ha = std::acos(cos_ha) / kDeg;  // NaN where the sun does not rise or set
    const double noon_min = 720.0 - 4.0 * lon - eot + 60.0 * tz;

    SunPosition out;
    out.SunRiseTime = static_cast<float>((noon_min - 4.0 * ha) / 60.0);
    out.SunSetTime = static_cast<float>((noon_min + 4.0 * ha) / 60.0);
    out.AzimuthAngle = static_cast<float>(azimuth);
    out.ElevationAngle = static_cast<float>(e0 + refraction);
    return out;
}
