// The NREL solar position algorithm in double precision, step by step as published.
#include "spa.h"

#include <cmath>
#include <cstddef>

namespace spa {
namespace {

// Written out in full so the degree and radian helpers below do not depend on a platform macro for
// pi.
constexpr double kPi = 3.14159265358979323846;

double rad(double d) {
    return d * kPi / 180.0;
}
double deg(double r) {
    return r * 180.0 / kPi;
}

// std::fmod keeps the sign of its first argument, so negative remainders are moved up by one turn:
// -30 gives 330, and 725 gives 5.
double limit360(double d) {
    double x = std::fmod(d, 360.0);
    return x < 0.0 ? x + 360.0 : x;
}

// One periodic term. The series helper below reads a as the amplitude, b as the phase in radians
// and c as the rate per millennium of jme.
struct Term {
    double a, b, c;
};

// Earth periodic terms (A, B, C): each contributes A cos(B + C * JME).
const Term kL0[] = {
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
    {102, 4.267, 7.114},         {99, 6.21, 2146.17},
    {98, 0.68, 155.42},          {86, 5.98, 161000.69},
    {85, 1.3, 6275.96},          {85, 3.67, 71430.7},
    {80, 1.81, 17260.15},        {79, 3.04, 12036.46},
    {75, 1.76, 5088.63},         {74, 3.5, 3154.69},
    {74, 4.68, 801.82},          {70, 0.83, 9437.76},
    {62, 3.98, 8827.39},         {61, 1.82, 7084.9},
    {57, 2.78, 6286.6},          {56, 4.39, 14143.5},
    {56, 3.47, 6279.55},         {52, 0.19, 12139.55},
    {52, 1.33, 1748.02},         {51, 0.28, 5856.48},
    {49, 0.49, 1194.45},         {41, 5.37, 8429.24},
    {41, 2.4, 19651.05},         {39, 6.17, 10447.39},
    {37, 6.04, 10213.29},        {37, 2.57, 1059.38},
    {36, 1.71, 2352.87},         {36, 1.78, 6812.77},
    {33, 0.59, 17789.85},        {30, 0.44, 83996.85},
    {30, 2.74, 1349.87},         {25, 3.16, 4690.48},
};
// From here on, each table is the series for the next power of jme. compute passes kLn as
// parts[n], so kL1 is multiplied by jme once, kL2 twice, and so on up to kL5.
const Term kL1[] = {
    {628331966747.0, 0, 0},     {206059, 2.678235, 6283.07585},
    {4303, 2.6351, 12566.1517}, {425, 1.59, 3.523},
    {119, 5.796, 26.298},       {109, 2.966, 1577.344},
    {93, 2.59, 18849.23},       {72, 1.14, 529.69},
    {68, 1.87, 398.15},         {67, 4.41, 5507.55},
    {59, 2.89, 5223.69},        {56, 2.17, 155.42},
    {45, 0.4, 796.3},           {36, 0.47, 775.52},
    {29, 2.65, 7.11},           {21, 5.34, 0.98},
    {19, 1.85, 5486.78},        {19, 4.97, 213.3},
    {17, 2.99, 6275.96},        {16, 0.03, 2544.31},
    {16, 1.43, 2146.17},        {15, 1.21, 10977.08},
    {12, 2.83, 1748.02},        {12, 3.26, 5088.63},
    {12, 5.27, 1194.45},        {12, 2.08, 4694},
    {11, 0.77, 553.57},         {10, 1.3, 6286.6},
    {10, 4.24, 1349.87},        {9, 2.7, 242.73},
    {9, 5.64, 951.72},          {8, 5.3, 2352.87},
    {6, 2.65, 9437.76},         {6, 4.67, 4690.48},
};
const Term kL2[] = {
    {52919, 0, 0},     {8720, 1.0721, 6283.0758}, {309, 0.867, 12566.152}, {27, 0.05, 3.52},
    {16, 5.19, 26.3},  {16, 3.68, 155.42},        {10, 0.76, 18849.23},    {9, 2.06, 77713.77},
    {7, 0.83, 775.52}, {5, 4.66, 1577.34},        {4, 1.03, 7.11},         {4, 3.44, 5573.14},
    {3, 5.14, 796.3},  {3, 6.05, 5507.55},        {3, 1.19, 242.73},       {3, 6.12, 529.69},
    {3, 0.31, 398.15}, {3, 2.28, 553.57},         {2, 4.38, 5223.69},      {2, 3.75, 0.98},
};
const Term kL3[] = {
    {289, 5.844, 6283.076}, {35, 0, 0},         {17, 5.49, 12566.15}, {3, 5.2, 155.42},
    {1, 4.72, 3.52},        {1, 5.3, 18849.23}, {1, 5.97, 242.73},
};
const Term kL4[] = {{114, 3.142, 0}, {8, 4.13, 6283.08}, {1, 3.84, 12566.15}};
const Term kL5[] = {{1, 3.14, 0}};

// The latitude has only two series, so compute sums them with n = 2.
const Term kB0[] = {
    {280, 3.199, 84334.662}, {102, 5.422, 5507.553}, {80, 3.88, 5223.69},
    {44, 3.7, 2352.87},      {32, 4, 1577.34},
};
const Term kB1[] = {{9, 3.9, 5507.55}, {6, 1.73, 5223.69}};

// The leading entry has zero phase and rate, so it adds its full amplitude. After the division by
// 1e8 it alone gives 1.00013989 for r_au.
const Term kR0[] = {
    {100013989, 0, 0},
    {1670700, 3.0984635, 6283.07585},
    {13956, 3.05525, 12566.1517},
    {3084, 5.1985, 77713.7715},
    {1628, 1.1739, 5753.3849},
    {1576, 2.8469, 7860.4194},
    {925, 5.453, 11506.77},
    {542, 4.564, 3930.21},
    {472, 3.661, 5884.927},
    {346, 0.964, 5507.553},
    {329, 5.9, 5223.694},
    {307, 0.299, 5573.143},
    {243, 4.273, 11790.629},
    {212, 5.847, 1577.344},
    {186, 5.022, 10977.079},
    {175, 3.012, 18849.228},
    {110, 5.055, 5486.778},
    {98, 0.89, 6069.78},
    {86, 5.69, 15720.84},
    {86, 1.27, 161000.69},
    {65, 0.27, 17260.15},
    {63, 0.92, 529.69},
    {57, 2.01, 83996.85},
    {56, 5.24, 71430.7},
    {49, 3.25, 2544.31},
    {47, 2.58, 775.52},
    {45, 5.54, 9437.76},
    {43, 6.01, 6275.96},
    {39, 5.36, 4694},
    {38, 2.39, 8827.39},
    {37, 0.83, 19651.05},
    {37, 4.9, 12139.55},
    {36, 1.67, 12036.46},
    {35, 1.84, 2942.46},
    {33, 0.24, 7084.9},
    {32, 0.18, 5088.63},
    {32, 1.78, 398.15},
    {28, 1.21, 6286.6},
    {28, 1.9, 6279.55},
    {26, 4.59, 10447.39},
};
const Term kR1[] = {
    {103019, 1.10749, 6283.07585},
    {1721, 1.0644, 12566.1517},
    {702, 3.142, 0},
    {32, 1.02, 18849.23},
    {31, 2.84, 5507.55},
    {25, 1.32, 5223.69},
    {18, 1.42, 1577.34},
    {10, 5.91, 10977.08},
    {9, 1.42, 6275.96},
    {9, 0.27, 5486.78},
};
const Term kR2[] = {
    {4359, 5.7846, 6283.0758}, {124, 5.579, 12566.152}, {12, 3.14, 0},
    {9, 3.63, 77713.77},       {6, 1.87, 5573.14},      {3, 5.47, 18849.23},
};
const Term kR3[] = {{145, 4.273, 6283.076}, {7, 3.92, 12566.15}};
const Term kR4[] = {{4, 2.56, 6283.08}};

// Sums a cos(b + c * jme) over the table. The angle is in radians, because b and c are used as
// they stand, with no rad() conversion.
template <size_t N>
double series(const Term (&t)[N], double jme) {
    double s = 0.0;
    for (const Term& x : t) s += x.a * std::cos(x.b + x.c * jme);
    return s;
}

// Sum of the series L0 + L1 t + L2 t^2 + ..., scaled by 1e-8.
double polynomial_of_series(const double* parts, int n, double jme) {
    // Horner's rule from the highest part down. For parts {3, 2} and jme 0.5, s becomes 2, then 2
    // * 0.5 + 3 = 4, and the result is 4e-8. The division undoes the 1e8 scale of the table
    // amplitudes.
    double s = 0.0;
    for (int i = n - 1; i >= 0; --i) s = s * jme + parts[i];
    return s / 1e8;
}

// Nutation in longitude and obliquity: multiples of D, M, M', F, Omega and the coefficients
// a, b (longitude, 0.0001") and c, d (obliquity).
struct Nutation {
    // Signed multipliers of the five arguments x[0..4] built in compute. Their weighted sum is the
    // term's angle in degrees.
    signed char y[5];
    double a, b, c, d;
};
// Each row adds (a + b * jce) sin(arg) to the longitude sum and (c + d * jce) cos(arg) to the
// obliquity sum. The order of the rows only affects rounding.
const Nutation kNutation[] = {
    {{0, 0, 0, 0, 1}, -171996, -174.2, 92025, 8.9},
    {{-2, 0, 0, 2, 2}, -13187, -1.6, 5736, -3.1},
    {{0, 0, 0, 2, 2}, -2274, -0.2, 977, -0.5},
    {{0, 0, 0, 0, 2}, 2062, 0.2, -895, 0.5},
    {{0, 1, 0, 0, 0}, 1426, -3.4, 54, -0.1},
    {{0, 0, 1, 0, 0}, 712, 0.1, -7, 0},
    {{-2, 1, 0, 2, 2}, -517, 1.2, 224, -0.6},
    {{0, 0, 0, 2, 1}, -386, -0.4, 200, 0},
    {{0, 0, 1, 2, 2}, -301, 0, 129, -0.1},
    {{-2, -1, 0, 2, 2}, 217, -0.5, -95, 0.3},
    {{-2, 0, 1, 0, 0}, -158, 0, 0, 0},
    {{-2, 0, 0, 2, 1}, 129, 0.1, -70, 0},
    {{0, 0, -1, 2, 2}, 123, 0, -53, 0},
    {{2, 0, 0, 0, 0}, 63, 0, 0, 0},
    {{0, 0, 1, 0, 1}, 63, 0.1, -33, 0},
    {{2, 0, -1, 2, 2}, -59, 0, 26, 0},
    {{0, 0, -1, 0, 1}, -58, -0.1, 32, 0},
    {{0, 0, 1, 2, 1}, -51, 0, 27, 0},
    {{-2, 0, 2, 0, 0}, 48, 0, 0, 0},
    {{0, 0, -2, 2, 1}, 46, 0, -24, 0},
    {{2, 0, 0, 2, 2}, -38, 0, 16, 0},
    {{0, 0, 2, 2, 2}, -31, 0, 13, 0},
    {{0, 0, 2, 0, 0}, 29, 0, 0, 0},
    {{-2, 0, 1, 2, 2}, 29, 0, -12, 0},
    {{0, 0, 0, 2, 0}, 26, 0, 0, 0},
    {{-2, 0, 0, 2, 0}, -22, 0, 0, 0},
    {{0, 0, -1, 2, 1}, 21, 0, -10, 0},
    {{0, 2, 0, 0, 0}, 17, -0.1, 0, 0},
    {{2, 0, -1, 0, 1}, 16, 0, -8, 0},
    {{-2, 2, 0, 2, 2}, -16, 0.1, 7, 0},
    {{0, 1, 0, 0, 1}, -15, 0, 9, 0},
    {{-2, 0, 1, 0, 1}, -13, 0, 7, 0},
    {{0, -1, 0, 0, 1}, -12, 0, 6, 0},
    {{0, 0, 2, -2, 0}, 11, 0, 0, 0},
    {{2, 0, -1, 2, 1}, -10, 0, 5, 0},
    {{2, 0, 1, 2, 2}, -8, 0, 3, 0},
    {{0, 1, 0, 2, 2}, 7, 0, -3, 0},
    {{-2, 1, 1, 0, 0}, -7, 0, 0, 0},
    {{0, -1, 0, 2, 2}, -7, 0, 3, 0},
    {{2, 0, 0, 2, 1}, -7, 0, 3, 0},
    {{2, 0, 1, 0, 0}, 6, 0, 0, 0},
    {{-2, 0, 2, 2, 2}, 6, 0, -3, 0},
    {{-2, 0, 1, 2, 1}, 6, 0, -3, 0},
    {{2, 0, -2, 0, 1}, -6, 0, 3, 0},
    {{2, 0, 0, 0, 1}, -6, 0, 3, 0},
    {{0, -1, 1, 0, 0}, 5, 0, 0, 0},
    {{-2, -1, 0, 2, 1}, -5, 0, 3, 0},
    {{-2, 0, 0, 0, 1}, -5, 0, 3, 0},
    {{0, 0, 2, 2, 1}, -5, 0, 3, 0},
    {{-2, 0, 2, 0, 1}, 4, 0, 0, 0},
    {{-2, 1, 0, 2, 1}, 4, 0, 0, 0},
    {{0, 0, 1, -2, 0}, 4, 0, 0, 0},
    {{-1, 0, 1, 0, 0}, -4, 0, 0, 0},
    {{-2, 1, 0, 0, 0}, -4, 0, 0, 0},
    {{1, 0, 0, 0, 0}, -4, 0, 0, 0},
    {{0, 0, 1, 2, 0}, 3, 0, 0, 0},
    {{0, 0, -2, 2, 2}, -3, 0, 0, 0},
    {{-1, -1, 1, 0, 0}, -3, 0, 0, 0},
    {{0, 1, 1, 0, 0}, -3, 0, 0, 0},
    {{0, -1, 1, 2, 2}, -3, 0, 0, 0},
    {{2, -1, -1, 2, 2}, -3, 0, 0, 0},
    {{0, 0, 3, 2, 2}, -3, 0, 0, 0},
    {{2, -1, 0, 2, 2}, -3, 0, 0, 0},
};

// Evaluates a + b x + c x^2 + d x^3 in nested form. The coefficients are given from the constant
// term upward, which is the reverse of how they appear in the expression.
double third_order(double a, double b, double c, double d, double x) {
    return ((d * x + c) * x + b) * x + a;
}

}  // namespace

// Jan and Feb are counted as months 13 and 14 of the year before, so a leap day falls at the end
// of the shifted year. Trace for 2000-01-01 12:00: the month becomes 13 and the year 1999. That
// gives 2452653 + 428 + 1.5 - 1524.5 = 2451558, and the correction 2 - 19 + 4 brings it to
// 2451545.0.
double julian_day(int year, int month, int day, int hour, int minute, double second) {
    const double day_decimal = day + (hour + (minute + second / 60.0) / 60.0) / 24.0;
    if (month < 3) {
        month += 12;
        year -= 1;
    }
    double jd = std::floor(365.25 * (year + 4716.0)) + std::floor(30.6001 * (month + 1)) +
                day_decimal - 1524.5;
    // Only dates past this day get the century correction; earlier dates keep the plain four-year
    // leap rule.
    if (jd > 2299160.0) {
        const double a = std::floor(year / 100.0);
        jd += 2.0 - a + std::floor(a / 4.0);
    }
    return jd;
}

// Day count relative to 1970-01-01 in 400-year eras of 146097 days. Subtracting 399 before the
// division makes negative years round down. Trace for 1970-01-01: era 4 and doe 135080 give 584388
// + 135080 - 719468 = 0.
long long days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
// Inverse of days_from_civil for t in seconds. std::floor sends negative t to the previous day,
// with the seconds of day kept non-negative. For t = -1, the day count is -1 and sod is 86399,
// which yields 1969-12-31 23:59:59. Fractions of a second stay in the returned seconds.
Civil civil_of(double t) {
    const double fl = std::floor(t / 86400.0);
    long long z = static_cast<long long>(fl);
    const double sod = t - fl * 86400.0;
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
    const int h = static_cast<int>(sod / 3600.0);
    const int mi = static_cast<int>((sod - h * 3600.0) / 60.0);
    return {y, m, d, h, mi, sod - h * 3600.0 - mi * 60.0};
}

// Fills the input from the UTC instant with fixed atmosphere values. With 1010 mbar and 10 C, the
// refraction scale (1010 / 1010) * (283 / 283) is exactly 1.
Output at_utc(double t, double latitude, double longitude, double elevation_m) {
    const Civil u = civil_of(t);
    Input in{};
    in.year = u.year;
    in.month = u.month;
    in.day = u.day;
    in.hour = u.hour;
    in.minute = u.minute;
    in.second = u.second;
    in.delta_t = 69.0;
    in.longitude = longitude;
    in.latitude = latitude;
    in.elevation_m = elevation_m;
    in.pressure_mbar = 1010;
    in.temperature_c = 10;
    return compute(in);
}

Output compute(const Input& in) {
    Output o{};
    // At 2000-01-01 12:00 this jd is 2451545.0, so jc and jce start from zero there.
    o.jd = julian_day(in.year, in.month, in.day, in.hour, in.minute, in.second);
    const double jc = (o.jd - 2451545.0) / 36525.0;
    // delta_t is taken in seconds and added as a fraction of a day; 69 s adds about 0.000799 day.
    const double jde = o.jd + in.delta_t / 86400.0;
    const double jce = (jde - 2451545.0) / 36525.0;
    // The series run on millennia, while the nutation arguments use centuries (jce).
    const double jme = jce / 10.0;

    // Earth heliocentric position.
    const double l_parts[] = {series(kL0, jme), series(kL1, jme), series(kL2, jme),
                              series(kL3, jme), series(kL4, jme), series(kL5, jme)};
    // Only the longitude is folded into one turn. The latitude stays a small signed angle, and the
    // distance is not an angle.
    o.l_deg = limit360(deg(polynomial_of_series(l_parts, 6, jme)));
    const double b_parts[] = {series(kB0, jme), series(kB1, jme)};
    o.b_deg = deg(polynomial_of_series(b_parts, 2, jme));
    const double r_parts[] = {series(kR0, jme), series(kR1, jme), series(kR2, jme),
                              series(kR3, jme), series(kR4, jme)};
    o.r_au = polynomial_of_series(r_parts, 5, jme);

    // Geocentric longitude and latitude.
    const double theta = limit360(o.l_deg + 180.0);
    // Seen from the Earth the sun lies in the opposite direction, hence the half turn on the
    // longitude and the sign change on the latitude.
    const double beta = -o.b_deg;

    // Nutation.
    const double x[5] = {
        third_order(297.85036, 445267.111480, -0.0019142, 1.0 / 189474.0, jce),
        third_order(357.52772, 35999.050340, -0.0001603, -1.0 / 300000.0, jce),
        third_order(134.96298, 477198.867398, 0.0086972, 1.0 / 56250.0, jce),
        third_order(93.27191, 483202.017538, -0.0036825, 1.0 / 327270.0, jce),
        third_order(125.04452, -1934.136261, 0.0020708, 1.0 / 450000.0, jce),
    };
    // Both sums are in units of 0.0001 arcsecond until they are divided below.
    double sum_psi = 0.0, sum_eps = 0.0;
    for (const Nutation& n : kNutation) {
        double arg = 0.0;
        // arg stays in degrees and is converted once per term in the sin and cos calls.
        for (int j = 0; j < 5; ++j) arg += x[j] * n.y[j];
        sum_psi += (n.a + n.b * jce) * std::sin(rad(arg));
        sum_eps += (n.c + n.d * jce) * std::cos(rad(arg));
    }
    // 36000000 = 3600 * 10000, which turns 0.0001 arcsecond into degrees. The first row alone, at
    // sin(arg) = 1, gives -171996 / 36e6 ≈ -0.00478 degrees.
    o.delta_psi = sum_psi / 36000000.0;
    o.delta_epsilon = sum_eps / 36000000.0;

    // True obliquity of the ecliptic.
    const double u = jme / 10.0;
    const double eps0_coeff[] = {84381.448, -4680.93, -1.55, 1999.25, -51.38, -249.67,
                                 -39.05,    7.12,     27.87, 5.79,    2.45};
    double eps0 = 0.0;
    for (int i = 10; i >= 0; --i) eps0 = eps0 * u + eps0_coeff[i];
    o.epsilon = eps0 / 3600.0 + o.delta_epsilon;

    // Aberration and apparent sun longitude.
    const double delta_tau = -20.4898 / (3600.0 * o.r_au);
    o.lambda = theta + o.delta_psi + delta_tau;

    // Apparent sidereal time at Greenwich.
    const double nu0 = limit360(280.46061837 + 360.98564736629 * (o.jd - 2451545.0) +
                                jc * jc * (0.000387933 - jc / 38710000.0));
    // nu is left unfolded; the hour angle built from it is folded afterwards.
    o.nu = nu0 + o.delta_psi * std::cos(rad(o.epsilon));

    // Geocentric right ascension and declination.
    const double lr = rad(o.lambda), er = rad(o.epsilon), br = rad(beta);
    // atan2 keeps the quadrant from the signs of both parts, and the result is then folded into
    // one turn.
    o.alpha = limit360(
        deg(std::atan2(std::sin(lr) * std::cos(er) - std::tan(br) * std::sin(er), std::cos(lr))));
    o.delta =
        deg(std::asin(std::sin(br) * std::cos(er) + std::cos(br) * std::sin(er) * std::sin(lr)));

    // Local hour angle.
    o.h = limit360(o.nu + in.longitude - o.alpha);

    // Topocentric position: parallax of the observer on the ellipsoid.
    const double xi = rad(8.794 / (3600.0 * o.r_au));
    const double phi = rad(in.latitude);
    const double uu = std::atan(0.99664719 * std::tan(phi));
    const double xx = std::cos(uu) + in.elevation_m / 6378140.0 * std::cos(phi);
    const double yy = 0.99664719 * std::sin(uu) + in.elevation_m / 6378140.0 * std::sin(phi);
    const double hr = rad(o.h), dr = rad(o.delta);
    const double d_alpha = std::atan2(-xx * std::sin(xi) * std::sin(hr),
                                      std::cos(dr) - xx * std::sin(xi) * std::cos(hr));
    const double delta_p = std::atan2((std::sin(dr) - yy * std::sin(xi)) * std::cos(d_alpha),
                                      std::cos(dr) - xx * std::sin(xi) * std::cos(hr));
    o.delta_prime = deg(delta_p);
    const double h_p = hr - d_alpha;

    // Topocentric elevation, refraction, zenith and azimuth.
    o.e0 = deg(std::asin(std::sin(phi) * std::sin(delta_p) +
                         std::cos(phi) * std::cos(delta_p) * std::cos(h_p)));
    double de = 0.0;
    // Refraction is added only when the uncorrected elevation is at or above -(0.26667 +
    // atmos_refract) degrees; below that, de stays 0.
    if (o.e0 >= -1.0 * (0.26667 + in.atmos_refract)) {
        // At e0 = 0 with a scale of 1, 10.3 / 5.11 = 2.0157 degrees and its tangent is 0.03520.
        // That gives 1.02 / (60 * 0.03520) ≈ 0.483 degrees of lift.
        de = (in.pressure_mbar / 1010.0) * (283.0 / (273.0 + in.temperature_c)) * 1.02 /
             (60.0 * std::tan(rad(o.e0 + 10.3 / (o.e0 + 5.11))));
    }
    o.elevation = o.e0 + de;
    o.zenith = 90.0 - o.elevation;
    // With h_p = 0 and latitude above declination, the denominator is sin(phi - delta) /
    // cos(delta) > 0, so gamma is 0. The azimuth below is then 180.
    const double gamma = deg(std::atan2(
        std::sin(h_p), std::cos(h_p) * std::sin(phi) - std::tan(delta_p) * std::cos(phi)));
    // Half a turn is added and the sum folded, so a gamma of -90 gives 90.
    o.azimuth = limit360(gamma + 180.0);
    return o;
}

}  // namespace spa
