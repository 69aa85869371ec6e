// Sun position (NOAA low-precision solar equations, after Meeus) and the heliostat target
// angles of each build configuration.
//
// Everything is single precision and evaluated in the written order: the results must match
// the controller's reference results bit for bit, so the build must not contract a*b+c into a
// fused multiply-add nor reassociate (see CMakeLists: -ffp-contract=off -fno-fast-math).
#pragma once

#include <cstdint>

// Local civil date and time of day as the clock delivers it.
struct SunClock {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
};

// Site: degrees east and north, hours east of universal time.
struct SunSite {
    float Longitude;
    float Latitude;
    float TimeZone;
};

// Result of one sun-position computation.
struct SunPosition {
    float SunRiseTime;     // local clock hours, may lie outside 0..24, NaN without sunrise
    float SunSetTime;      // local clock hours
    float ElevationAngle;  // apparent (refraction included), limited to -89..89
    float AzimuthAngle;    // clockwise from north, -0.5..359.5
};

// Ordinal day of the year (1 for 1 January); the month is not validated.
int GetDayOfYear(int year, int month, int day);

// A float congruent to `divided` modulo `divisor`: -0.5..divisor-0.5 for divided >= 0 (the
// integral part is rounded, not truncated), 0..divisor for divided < 0.
float Mod(float divided, int divisor);

// Julian day used by the sun position: at present dates a float holds it only to a quarter day.
float SunJulianDay(const SunClock& clock, float time_zone);

// Sun position for a clock reading and a site; no state.
SunPosition CalcSunPosition(const SunClock& clock, const SunSite& site);

// The precise sun position for the same clock reading and site: double precision, the Julian day
// from the full date and time, the leading periodic terms of the earth's orbit, nutation,
// aberration, parallax and the refraction of a standard atmosphere; no elevation clamp (the
// azimuth stays defined at the zenith). Azimuth 0..360. Same outputs and units; no state.
SunPosition CalcSunPositionPrecise(const SunClock& clock, const SunSite& site);

// The sun model this build's task uses, "exact" (CalcSunPosition) or "precise"
// (CalcSunPositionPrecise), chosen at build time by SOLVANE_SUN_PRECISE (CMake: SOLVANE_SUN).
const char* SunModelName();

// Whether the sun is up at the time of day T (hours), given today's sunrise R and sunset S: it
// is between them. Where the sun neither rises nor sets today (polar day or night, R and S not a
// number) it stays on one side of the horizon all day, and its elevation (degrees) tells which.
bool SunIsUp(float T, float R, float S, float elevation);

// Reads GlobalVariable.Time and the site of GlobalVariable.ConfigPara and writes SunRiseTime,
// SunSetTime, AzimuthAngle and then ElevationAngle of GlobalVariable.AstronomyPara.
void CalcSolarZenithAngleAndAzimuthAngle();

// ---------------------------------------------------------------------------------------------
// Heliostat targets. The GlobalVariable-bound steps below wrap these plain forms.

// Mirror faces the sun: sun angles by day (elevation above 0.1), 90/90 otherwise.
void BiaxVerticalTargets(float sun_elevation, float sun_azimuth, float* elevation_target,
                         float* azimuth_target);

// Tower geometry as configured: hundredths of a degree / metre.
struct TowerGeometry {
    uint16_t AzimuthAngle_To_Tower_Plus100;
    uint32_t Distance_To_TowerBottom_Plus100;
    uint32_t Tower_Height_Plus100;
};

// Mirror normal that reflects the sun onto the receiver (degrees; azimuth clockwise from
// north). `held_azimuth` is taken as the normal azimuth when the normal is vertical, where every
// azimuth is equally right and the azimuth axis therefore need not move.
void HeliostatNormal(float sun_elevation, float sun_azimuth, const TowerGeometry& tower,
                     float held_azimuth, float* normal_elevation, float* normal_azimuth);

// Azimuth (clockwise from north) of a horizontal direction given by its east and north
// components; `held_azimuth` when both are zero, NaN when either is not a number.
float NormalAzimuthFromComponents(float east, float north, float held_azimuth);

// Reflection targets from the normal: normal elevation + 90 and normal azimuth by day (sun
// elevation 0.1 or more), BackAngle and 90 otherwise.
void BiaxReflectionTargets(float sun_elevation, float normal_elevation, float normal_azimuth,
                           uint16_t back_angle, float* elevation_target, float* azimuth_target);

// Tube-sensor targets: the tube's angles inside their plausible bands, else the measured angles.
void TubeTargets(float tube_elevation, float tube_azimuth, float measured_elevation,
                 float measured_azimuth, float* elevation_target, float* azimuth_target);

// The target steps of the build configurations, bound to GlobalVariable.
void GetHeliostatAngle_BiaxVertical(float* Heliostat_ElevationAngle, float* Heliostat_AzimuthAngle);
void GetHeliostat_NormalAngle(float* Heliostat_NormalElevationAngle,
                              float* Heliostat_NormalAzimuthAngle);
void GetHeliostatTargetAngle_AstronomyAlgorithmsBiaxReflection(float* Heliostat_ElevationAngle,
                                                               float* Heliostat_AzimuthAngle);
void GetHeliostatAngleFromTube(float* Heliostat_ElevationAngle, float* Heliostat_AzimuthAngle);

// One pass of the sun-position task: sun position, the target step of this build, the
// completion flag and the movement recorder.
void AstronomyCycle();
// Sun-position task: AstronomyCycle every 300 ms.
void Astronomy(void* p_arg);
