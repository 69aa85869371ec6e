// Sun position and heliostat targets, single precision, evaluated step by step as written.
#include "AstronomicalAlgorithms.h"

#include <cmath>

#include "GlobalDefine.h"
#include "ModbusFrame.h"
#include "MotorProtection.h"
#include "platform.h"

#if defined(__FAST_MATH__)
#error "The sun position must be evaluated exactly as written: build without fast-math."
#endif

namespace {

// Single-precision pi shared by every degree and radian conversion below. The results depend on
// this exact value and on dividing before multiplying, so neither may be changed.
constexpr float kPi = 3.1415926f;

// Degrees to radians as x/180*pi and back as x/pi*180, in that order of operations.
inline float Rad(float deg) {
    return deg / 180.0f * kPi;
}
inline float Deg(float rad) {
    return rad / kPi * 180.0f;
}

inline float SinD(float deg) {
    return std::sin(Rad(deg));
}
inline float CosD(float deg) {
    return std::cos(Rad(deg));
}
inline float TanD(float deg) {
    return std::tan(Rad(deg));
}
inline float AsinD(float x) {
    return Deg(std::asin(x));
}
inline float AcosD(float x) {
    return Deg(std::acos(x));
}

// acos of a cosine that rounding has pushed just outside -1..1 (sun at its culmination, or at
// the zenith in the tropics): without the clamp the angle would come out not-a-number for a few
// cycles a day although the geometry is well defined there. NaN stays NaN.
inline float AcosDClamped(float x) {
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    return AcosD(x);
}

// Gregorian rule: 2000 and 2024 are leap years, 1900 and 2023 are not.
bool IsLeapYear(int year) {
    return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
}

// Leap years in 1..y (proleptic Gregorian), for y >= 0.
int LeapYearsUpTo(int y) {
    // Example: y = 1999 gives 499 - 19 + 4 = 484.
    return y / 4 - y / 100 + y / 400;
}

// Days in the years 1900 up to and excluding `year`; 0 for 1900 and earlier.
int DaysSince1900(int year) {
    if (year <= 1900) return 0;
    // Subtracting the count up to 1899 leaves only the leap years from 1900 on. For 2024: 365 *
    // 124 = 45260, plus 490 - 460 = 30 leap days (1904 to 2020), gives 45290.
    return 365 * (year - 1900) + LeapYearsUpTo(year - 1) - LeapYearsUpTo(1899);
}

}  // namespace

int GetDayOfYear(int year, int month, int day) {
    // k folds the 28 or 29 days of February into the month-length approximation: -1 in a leap
    // year, -2 otherwise.
    const int k = IsLeapYear(year) ? -1 : -2;
    if (month == 1) return day;
    if (month < 3) return day + 31;  // February, and any month below 1
    // March to July alternate 31 and 30 days, which 30 * (month - 1) + month / 2 tracks. For 1
    // March of a common year: 1 + 60 + 1 - 2 = 60.
    if (month <= 7) return day + 30 * (month - 1) + month / 2 + k;
    // From August the count restarts from the 214 days before it (before k). For 15 August of a
    // leap year: 15 + 214 + 0 + 0 - 1 = 228.
    return day + 214 + 30 * (month - 8) + (month - 7) / 2 + k;
}

// The integer remainder of the rounded integral part is taken with fmod, which is exact and
// equals the integer % for every value an int can hold, and stays defined beyond (a far-out
// time zone or longitude written by the master must not make the conversion undefined).
float Mod(float divided, int divisor) {
    const float d = static_cast<float>(divisor);
    if (divided >= 0.0f) {
        // Rounding rather than truncating puts values just under a multiple on the negative side.
        // Mod(725.3, 360): r = 725, so the result is 5 + 0.3 = 5.3. Mod(359.7, 360): r = 360, so
        // the result is 0 - 0.3 = -0.3.
        const float r = std::rint(divided);
        return std::fmod(r, d) + (divided - r);
    }
    const float a = std::fabs(divided);
    const float r = std::rint(a);
    // An exact multiple of the divisor maps to 0, not to the divisor. Mod(-720, 360) returns 0.
    if (std::fmod(r, d) + (a - r) == 0.0f) return 0.0f;
    // Example: Mod(-10.25, 360) gives 360 * (0 + 1) - 10.25 = 349.75.
    return d * (std::trunc(a / d) + 1.0f) - a;
}

namespace {

// Elapsed fraction of the local day.
float DayFraction(const SunClock& c) {
    // Example: 12:00:00 gives (0 / 60 + 0) / 60 + 12 = 12, and 12 / 24 = 0.5.
    return ((static_cast<float>(c.Second) / 60.0f + static_cast<float>(c.Minute)) / 60.0f +
            static_cast<float>(c.Hour)) /
           24.0f;
}

float JulianDay(const SunClock& c, float f, float time_zone) {
    const int n = GetDayOfYear(c.Year, c.Month, c.Day);
    const int N = DaysSince1900(c.Year);
    // The +1 together with 2415018.5 puts 1 January 1900 at 0:00 and time zone 0 on 2415020.5.
    // Here N = 0, n = 1, so days = 2.
    const float days = static_cast<float>(N + n + 1);
    // The day fraction is added to the large constant first, so it is rounded at that magnitude
    // before the time-zone shift and the day count are applied.
    return ((f + 2415018.5f) - time_zone / 24.0f) + days;
}

}  // namespace

float SunJulianDay(const SunClock& clock, float time_zone) {
    return JulianDay(clock, DayFraction(clock), time_zone);
}

SunPosition CalcSunPosition(const SunClock& clock, const SunSite& site) {
    const float lat = site.Latitude;
    const float lon = site.Longitude;
    const float tz = site.TimeZone;

    const float f = DayFraction(clock);
    const float jd = JulianDay(clock, f, tz);
    // Julian centuries from the 2451545.0 epoch, which every polynomial below takes as its
    // variable.
    const float T = (jd - 2451545.0f) / 36525.0f;

    // L0 is reduced into one turn, but M is left unreduced because only its sines are used.
    const float L0 = Mod(280.46646f + T * (36000.76983f + T * 0.0003032f), 360);
    const float M = 357.52911f + T * (35999.05029f - 0.0001537f * T);
    const float e = 0.016708634f - T * (0.000042037f + 0.0000001267f * T);

    const float sinM = SinD(M);
    const float C = sinM * (1.914602f - T * (0.004817f + 0.000014f * T)) +
                    SinD(2.0f * M) * (0.019993f - 0.000101f * T) + SinD(3.0f * M) * 0.000289f;

    const float omega = 125.04f - 1934.136f * T;
    // The apparent longitude is the true longitude L0 + C, corrected by the omega term.
    const float lambda = (L0 + C) - 0.00569f - 0.00478f * SinD(omega);

    const float eps0 =
        23.0f +
        (26.0f + (21.448f - T * (46.815f + T * (0.00059f - T * 0.001813f))) / 60.0f) / 60.0f;
    const float eps = eps0 + 0.00256f * CosD(omega);

    // The declination follows from the obliquity and the apparent longitude.
    const float decl = AsinD(SinD(eps) * SinD(lambda));

    const float y = TanD(eps / 2.0f) * TanD(eps / 2.0f);

    const float eot_rad = y * SinD(2.0f * L0) - 2.0f * e * sinM +
                          4.0f * e * y * sinM * CosD(2.0f * L0) - 0.5f * y * y * SinD(4.0f * L0) -
                          1.25f * e * e * SinD(2.0f * M);
    // eot_rad is in radians. Converting to degrees and multiplying by 4 (minutes per degree of
    // rotation) gives the equation of time in minutes.
    const float eot = 4.0f * Deg(eot_rad);

    // cos(90.833 deg) from its radian constant, as the reference does.
    const float ha =
        AcosD(std::cos(1.5853348f) / (CosD(lat) * CosD(decl)) - TanD(lat) * TanD(decl));

    // Solar noon as a fraction of the local day. Example: longitude 120, zone 8, eot 0 gives (720
    // - 480 + 480) / 1440 = 0.5, which is 12:00. The unclamped acos above gives ha = NaN on polar
    // days and nights, and NaN then propagates into sunrise and sunset.
    const float noon = (720.0f - 4.0f * lon - eot + 60.0f * tz) / 1440.0f;
    const float sunrise = noon - 4.0f * ha / 1440.0f;
    const float sunset = noon + 4.0f * ha / 1440.0f;

    // True solar time in minutes, folded into one day. It is 720 at solar noon.
    const float tst = Mod(eot + 1440.0f * f + 4.0f * lon - 60.0f * tz, 1440);
    // Hour angle in degrees: 0 at solar noon, negative in the morning, 15 degrees per hour.
    const float H = tst / 4.0f - 180.0f;

    const float zenith = AcosDClamped(SinD(lat) * SinD(decl) + CosD(lat) * CosD(decl) * CosD(H));
    // E is the geometric elevation. Refraction is added to it only for the reported angle.
    const float E = 90.0f - zenith;

    // Each band applies its own formula to the geometric elevation. Example: E = 10 gives t =
    // 0.1763 and 329.5 - 12.8 + 0.5 = 317.2 arc seconds, which is about 0.088 degrees.
    float refraction;  // arc seconds
    if (E > 85.0f) {
        refraction = 0.0f;
    } else if (E > 5.0f) {
        const float t = TanD(E);
        refraction = 58.1f / t - 0.07f / (t * t * t) + 0.000086f / (t * t * t * t * t);
    } else if (E > -0.575f) {
        refraction = 1735.0f + E * (-518.2f + E * (103.4f + E * (-12.79f + E * 0.711f)));
    } else {
        refraction = -20.772f / TanD(E);
    }

    const float a =
        AcosDClamped((SinD(lat) * CosD(zenith) - SinD(decl)) / (CosD(lat) * SinD(zenith)));
    // a is measured from south. Afternoon (H > 0) maps it to the west half and morning to the east
    // half. Example: a = 90 gives 270 in the afternoon and Mod(450, 360) = 90 in the morning.
    const float azimuth = (H > 0.0f) ? Mod(a + 180.0f, 360) : Mod(540.0f - a, 360);

    SunPosition out;
    // Fractions of a day are converted to clock hours. These can fall below 0 or above 24 when
    // noon lies far from 12:00.
    out.SunRiseTime = 24.0f * sunrise;
    out.SunSetTime = 24.0f * sunset;
    out.AzimuthAngle = azimuth;
    const float apparent = E + refraction / 3600.0f;
    // A NaN elevation fails both comparisons and is passed through unchanged.
    if (apparent >= 89.0f) {
        out.ElevationAngle = 89.0f;
    } else if (apparent < -89.0f) {
        out.ElevationAngle = -89.0f;
    } else {
        out.ElevationAngle = apparent;
    }
    return out;
}

bool SunIsUp(float T, float R, float S, float elevation) {
    // Example: R = 6.2, S = 18.1, T = 12 gives true. The comparisons are strict, so at exactly
    // sunrise or sunset the sun counts as down.
    if (std::isnan(R) || std::isnan(S)) return elevation > 0.0f;
    return R < T && T < S;
}

// ---------------------------------------------------------------------------------------------
// Heliostat targets

void BiaxVerticalTargets(float sun_elevation, float sun_azimuth, float* elevation_target,
                         float* azimuth_target) {
    // The test is strict: a NaN elevation or exactly 0.1 takes the night branch.
    if (sun_elevation > 0.1f) {
        *elevation_target = sun_elevation;
        *azimuth_target = sun_azimuth;
    } else {  // night, or no valid sun position
        *elevation_target = 90.0f;
        *azimuth_target = 90.0f;
    }
}

float NormalAzimuthFromComponents(float east, float north, float held_azimuth) {
    if (std::isnan(east) || std::isnan(north)) return NAN;
    const float nx = east;
    const float ny = north;
    // Each quadrant measures its angle from the nearer axis. Example: east = 1, north = 1 gives 90
    // - 45 = 45. East = -1, north = 1 gives 360 - 45 = 315.
    if (nx > 0.0f && ny > 0.0f) return 90.0f - Deg(std::atan(std::fabs(ny / nx)));
    if (nx < 0.0f && ny > 0.0f) return 360.0f - Deg(std::atan(std::fabs(nx / ny)));
    if (nx < 0.0f && ny < 0.0f) return 270.0f - Deg(std::atan(std::fabs(ny / nx)));
    if (nx > 0.0f && ny < 0.0f) return 180.0f - Deg(std::atan(std::fabs(nx / ny)));
    // Negative zero compares equal to 0.0f, so it also ends up here.
    if (nx == 0.0f) {
        if (ny > 0.0f) return 0.0f;
        if (ny < 0.0f) return 180.0f;
        return held_azimuth;  // vertical normal: every azimuth is right, keep the axis still
    }
    return (nx > 0.0f) ? 90.0f : 270.0f;  // ny == 0
}

void HeliostatNormal(float sun_elevation, float sun_azimuth, const TowerGeometry& tower,
                     float held_azimuth, float* normal_elevation, float* normal_azimuth) {
    // The configured values are in hundredths. Example: 12345 becomes 123.45 m.
    const float D = static_cast<float>(tower.Distance_To_TowerBottom_Plus100) / 100.0f;
    const float Ht = static_cast<float>(tower.Tower_Height_Plus100) / 100.0f;
    const float beta = static_cast<float>(tower.AzimuthAngle_To_Tower_Plus100) / 100.0f;
    const float E = sun_elevation;
    const float A = sun_azimuth;

    // Receiver as seen from the mirror (x east, y north, z up).
    const float Tower_X = -D * CosD(beta);
    // The tower foot lies at distance D, opposite the direction (cos beta, sin beta) measured from
    // east towards north. Example: beta = 90 places the tower due south, at (0, -D).
    const float Tower_Y = -D * SinD(beta);
    const float Tower_Z = Ht;
    const float Distance_between_HeliostatAndTowerTop =
        std::sqrt(Tower_X * Tower_X + Tower_Y * Tower_Y + Tower_Z * Tower_Z);
    const float L = Distance_between_HeliostatAndTowerTop;

    // Towards the sun, same length.
    const float Sun_AzimuthAngle_In_XOYPlane = 90.0f - A;
    // The vector is scaled to the receiver distance L. Two vectors of equal length have a sum that
    // bisects the angle between them.
    const float IncidentLight_X = L * CosD(E) * CosD(Sun_AzimuthAngle_In_XOYPlane);
    const float IncidentLight_Y = L * CosD(E) * SinD(Sun_AzimuthAngle_In_XOYPlane);
    const float IncidentLight_Z = L * SinD(E);

    // The normal bisects the two (not normalised).
    const float NormalLine_X = (Tower_X + IncidentLight_X) / 2.0f;
    const float NormalLine_Y = (Tower_Y + IncidentLight_Y) / 2.0f;
    const float NormalLine_Z = (Tower_Z + IncidentLight_Z) / 2.0f;
    // This length is zero only when the sun vector points exactly away from the receiver. The asin
    // below then divides by zero.
    const float Distance_Between_NormaLinePoint_HeliostateOriginal = std::sqrt(
        NormalLine_X * NormalLine_X + NormalLine_Y * NormalLine_Y + NormalLine_Z * NormalLine_Z);

    *normal_elevation = AsinD(NormalLine_Z / Distance_Between_NormaLinePoint_HeliostateOriginal);
    *normal_azimuth = NormalAzimuthFromComponents(NormalLine_X, NormalLine_Y, held_azimuth);
}

void BiaxReflectionTargets(float sun_elevation, float normal_elevation, float normal_azimuth,
                           uint16_t back_angle, float* elevation_target, float* azimuth_target) {
    // The threshold is >= 0.1, unlike the strict test in BiaxVerticalTargets, so 0.1 itself counts
    // as day here. Example: normal elevation 40 gives a target of 130.
    if (sun_elevation >= 0.1f) {
        *elevation_target = normal_elevation + 90.0f;
        *azimuth_target = normal_azimuth;
    } else {  // night, or no valid sun position
        *elevation_target = static_cast<float>(back_angle);
        *azimuth_target = 90.0f;
    }
}

void TubeTargets(float tube_elevation, float tube_azimuth, float measured_elevation,
                 float measured_azimuth, float* elevation_target, float* azimuth_target) {
    // NaN fails both comparisons and so counts as out of range.
    *elevation_target =
        (tube_elevation > 0.1f && tube_elevation < 91.0f) ? tube_elevation : measured_elevation;
    *azimuth_target =
        (tube_azimuth > 140.0f && tube_azimuth < 255.0f) ? tube_azimuth : measured_azimuth;
}

// ---------------------------------------------------------------------------------------------
// Bound to the shared state: the sun-position task and the target step of this build.

// The sun model of this build.
#if defined(SOLVANE_SUN_PRECISE)
const char* SunModelName() {
    return "precise";
}
// Only one of the two definitions is compiled, so the task and SunModelName always agree on the
// model.
static SunPosition BuildSunPosition(const SunClock& clock, const SunSite& site) {
    return CalcSunPositionPrecise(clock, site);
}
#else
const char* SunModelName() {
    return "exact";
}
static SunPosition BuildSunPosition(const SunClock& clock, const SunSite& site) {
    return CalcSunPosition(clock, site);
}
#endif

void CalcSolarZenithAngleAndAzimuthAngle() {
    const TimeDef& t = GlobalVariable.Time;
    const ConfigParaDef& cfg = GlobalVariable.ConfigPara;
    const SunClock clock{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second};
    const SunSite site{cfg.Longitude, cfg.Latitude, cfg.TimeZone};
    // The model works on local copies, and the shared AstronomyPara fields are written only once
    // the result is complete.
    const SunPosition p = BuildSunPosition(clock, site);
    AstronomyParaDef& out = GlobalVariable.AstronomyPara;
    out.SunRiseTime = p.SunRiseTime;
    out.SunSetTime = p.SunSetTime;
    out.AzimuthAngle = p.AzimuthAngle;
    out.ElevationAngle = p.ElevationAngle;
}

#if ALGORITHMS == AUTO_BIAX_VERTICAL

void GetHeliostatAngle_BiaxVertical(float* Heliostat_ElevationAngle,
                                    float* Heliostat_AzimuthAngle) {
    BiaxVerticalTargets(GlobalVariable.AstronomyPara.ElevationAngle,
                        GlobalVariable.AstronomyPara.AzimuthAngle, Heliostat_ElevationAngle,
                        Heliostat_AzimuthAngle);
}

#elif ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION

void GetHeliostat_NormalAngle(float* Heliostat_NormalElevationAngle,
                              float* Heliostat_NormalAzimuthAngle) {
    const ConfigParaDef& cfg = GlobalVariable.ConfigPara;
    const TowerGeometry tower{cfg.Heliostat_AzimuthAngle_To_Tower,
                              cfg.Heliostat_Distance_To_TowerBottom_Plus100,
                              cfg.Tower_Height_Plus100};
    // Motor[1] is the azimuth axis. Passing its angle as the held azimuth leaves that axis still
    // when the normal is vertical.
    HeliostatNormal(GlobalVariable.AstronomyPara.ElevationAngle,
                    GlobalVariable.AstronomyPara.AzimuthAngle, tower,
                    GlobalVariable.Motor[1].ActualAngle, Heliostat_NormalElevationAngle,
                    Heliostat_NormalAzimuthAngle);
}

void GetHeliostatTargetAngle_AstronomyAlgorithmsBiaxReflection(float* Heliostat_ElevationAngle,
                                                               float* Heliostat_AzimuthAngle) {
    AstronomyParaDef& a = GlobalVariable.AstronomyPara;
    // The normal is stored in AstronomyPara before the targets are derived from it, so it stays
    // readable after the cycle.
    GetHeliostat_NormalAngle(&a.Heliostat_NoramlElevationAngle, &a.Heliostat_NoramlAzimuthAngle);
    BiaxReflectionTargets(a.ElevationAngle, a.Heliostat_NoramlElevationAngle,
                          a.Heliostat_NoramlAzimuthAngle, GlobalVariable.ConfigPara.BackAngle,
                          Heliostat_ElevationAngle, Heliostat_AzimuthAngle);
}

#elif ALGORITHMS == TUBE_SENSOR

void GetHeliostatAngleFromTube(float* Heliostat_ElevationAngle, float* Heliostat_AzimuthAngle) {
    // The fallbacks are the measured angles: Motor[0] for elevation and Motor[1] for azimuth. An
    // out-of-band tube reading therefore targets where the axis already stands.
    TubeTargets(GlobalVariable.FixSunTubePara.tubeElevationAngle,
                GlobalVariable.FixSunTubePara.tubeAzimuthAngle, GlobalVariable.Motor[0].ActualAngle,
                GlobalVariable.Motor[1].ActualAngle, Heliostat_ElevationAngle,
                Heliostat_AzimuthAngle);
}

#endif

void AstronomyCycle() {
    AstronomyParaDef& a = GlobalVariable.AstronomyPara;
    // This step must come first, because each target step reads the sun angles it has just written
    // to AstronomyPara.
    CalcSolarZenithAngleAndAzimuthAngle();
#if ALGORITHMS == AUTO_BIAX_VERTICAL
    GetHeliostatAngle_BiaxVertical(&a.Heliostat_ElevationAngle, &a.Heliostat_AzimuthAngle);
#elif ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
    GetHeliostatTargetAngle_AstronomyAlgorithmsBiaxReflection(&a.Heliostat_ElevationAngle,
                                                              &a.Heliostat_AzimuthAngle);
#elif ALGORITHMS == TUBE_SENSOR
    // The tube is queried before its angles are read, so this cycle uses the reading taken in the
    // same pass.
    query_fixSunTube();
    GetHeliostatAngleFromTube(&a.Heliostat_ElevationAngle, &a.Heliostat_AzimuthAngle);
    a.AstronomicalTargetAngle = a.Heliostat_ElevationAngle;
#endif
    // The flag is raised only after the sun position and the targets of this build have been
    // written.
    GlobalVariable.VarFlag.Task_Astronomy_done = 1;
    Log_CheckAndRecordAngleChange(GlobalVariable.Motor[0].ActualAngle,
                                  GlobalVariable.Motor[1].ActualAngle, 2.0f, 120);
}

void Astronomy(void* p_arg) {
    (void)p_arg;
    for (;;) {
        AstronomyCycle();
        // The task never returns. Each pass recomputes everything from the current clock and
        // configuration.
        OSTimeDly(300);
    }
}
