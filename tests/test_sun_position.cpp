// Sun position: calendar helpers, the float modulo, reference cases, and the guarantee that the
// computation is evaluated step by step in single precision (no contraction, no reordering).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "AstronomicalAlgorithms.h"

namespace {

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// ---------------------------------------------------------------------------------------------
struct DayCase {
    int year, month, day, expected;
};

TEST(GetDayOfYear, OrdinalDaysAcrossLeapRules) {
    const DayCase cases[] = {
        {2023, 1, 1, 1},     {2023, 1, 31, 31},   {2023, 2, 1, 32},    {2023, 2, 28, 59},
        {2023, 3, 1, 60},    {2024, 3, 1, 61},    {2024, 6, 21, 173},  {2023, 7, 31, 212},
        {2024, 8, 1, 214},   {2023, 8, 1, 213},   {2023, 12, 31, 365}, {2024, 12, 31, 366},
        {1900, 3, 1, 60},    {2000, 3, 1, 61},    {2100, 12, 31, 365}, {2024, 0, 5, 36},
        {2023, 10, 15, 288}, {2024, 11, 30, 335},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDayOfYear(c.year, c.month, c.day), c.expected)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(GetDayOfYear, MatchesCumulativeMonthLengthsForEveryDay) {
    for (int year : {1900, 2000, 2023, 2024}) {
        const bool leap = (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
        const int len[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int ordinal = 0;
        for (int m = 1; m <= 12; ++m) {
            for (int d = 1; d <= len[m - 1]; ++d) {
                ++ordinal;
                ASSERT_EQ(GetDayOfYear(year, m, d), ordinal) << year << "-" << m << "-" << d;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
struct ModCase {
    float x;
    int d;
    float expected;
};

TEST(Mod, RoundsTheIntegralPartAndWrapsNegatives) {
    const ModCase cases[] = {
        {0.0f, 360, 0.0f},
        {359.7f, 360, 359.7f - 360.0f},    // rounded integral part: just below d comes out negative
        {359.85f, 360, 359.85f - 360.0f},  // an azimuth of 359.85 is published as -0.15
        {359.5f, 360, -0.5f},              // tie rounds to even (360)
        {358.5f, 360, 358.5f},             // tie rounds to even (358)
        {0.5f, 360, 0.5f},                 // tie rounds to even (0)
        {360.0f, 360, 0.0f},
        {725.25f, 360, 5.25f},
        {-0.3f, 360, 360.0f - 0.3f},
        {-360.0f, 360, 0.0f},
        {-720.0f, 360, 0.0f},
        {-359.7f, 360, 360.0f - 359.7f},
        {-720.2f, 360, 1080.0f - 720.2f},
        {1500.0f, 1440, 60.0f},
        {1439.6f, 1440, 1439.6f - 1440.0f},
        {-10.0f, 1440, 1430.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(Mod(c.x, c.d), c.expected) << "Mod(" << c.x << ", " << c.d << ")";
    }
}

TEST(Mod, StaysDefinedForValuesBeyondAnInteger) {
    // A far-out site or time zone from the master must not make the remainder undefined.
    const float huge = 1.0e12f;
    const float r = Mod(huge, 360);
    EXPECT_TRUE(std::isfinite(r));
    EXPECT_GE(r, -0.5f);
    EXPECT_LT(r, 360.0f);
    EXPECT_TRUE(std::isfinite(Mod(-huge, 1440)));  // precision is gone there, but no fault
    EXPECT_TRUE(std::isnan(Mod(NAN, 360)));
}

// ---------------------------------------------------------------------------------------------
TEST(SunPosition, Beijing21June2024Noon) {
    const SunClock clock{2024, 6, 21, 12, 0, 0};
    const SunSite site{116.4f, 39.9f, 8.0f};
    // A float resolves the Julian day only to a quarter day here: 2460482.6667 becomes .75.
    EXPECT_EQ(SunJulianDay(clock, site.TimeZone), 2460482.75f);
    const SunPosition p = CalcSunPosition(clock, site);
    EXPECT_NEAR(p.ElevationAngle, 73.2f, 0.05f);
    EXPECT_NEAR(p.AzimuthAngle, 167.0f, 0.05f);
    EXPECT_NEAR(p.SunRiseTime, 4.77f, 0.01f);
    EXPECT_NEAR(p.SunSetTime, 19.77f, 0.01f);
}

struct SunCase {
    const char* what;
    SunClock clock;
    SunSite site;
    bool has_sunrise;
    float el_min, el_max;
    float az_min, az_max;
};

TEST(SunPosition, EdgesOfTheDayAndTheSky) {
    const SunCase cases[] = {
        // Midnight sun and polar night: no sunrise, elevation and azimuth still valid.
        {"midnight sun",
         {2024, 6, 21, 12, 0, 0},
         {116.4f, 70.0f, 8.0f},
         false,
         43.0f,
         44.0f,
         170.0f,
         180.0f},
        {"polar night",
         {2024, 6, 21, 12, 0, 0},
         {116.4f, -70.0f, 8.0f},
         false,
         -4.0f,
         -3.0f,
         0.0f,
         10.0f},
        // Culmination north of the zenith: just west of north wraps to a small negative value.
        {"north culmination",
         {2024, 6, 21, 12, 16, 30},
         {116.4f, 5.0f, 8.0f},
         true,
         71.0f,
         72.0f,
         -0.5f,
         0.0f},
        // Sun at the zenith / nadir: apparent elevation limited to +-89.
        {"zenith",
         {2024, 6, 21, 12, 15, 0},
         {116.4f, 23.44f, 8.0f},
         true,
         89.0f,
         89.0f,
         0.0f,
         360.0f},
        {"nadir",
         {2024, 6, 21, 0, 15, 0},
         {116.4f, -23.44f, 8.0f},
         true,
         -89.0f,
         -89.0f,
         0.0f,
         360.0f},
        // Clock not yet set (all zero) and years at or before 1900: finite, meaningless values.
        {"clock unset", {0, 0, 0, 0, 0, 0}, {0.0f, 0.0f, 0.0f}, true, -90.0f, 90.0f, -0.5f, 360.0f},
        {"year 1900",
         {1900, 1, 1, 12, 0, 0},
         {121.47f, 31.23f, 8.0f},
         true,
         -90.0f,
         90.0f,
         -0.5f,
         360.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SunPosition p = CalcSunPosition(c.clock, c.site);
        EXPECT_EQ(std::isnan(p.SunRiseTime), !c.has_sunrise);
        EXPECT_EQ(std::isnan(p.SunSetTime), !c.has_sunrise);
        EXPECT_GE(p.ElevationAngle, c.el_min);
        EXPECT_LE(p.ElevationAngle, c.el_max);
        EXPECT_GE(p.AzimuthAngle, c.az_min);
        EXPECT_LE(p.AzimuthAngle, c.az_max);
    }
}

TEST(SunPosition, YearsUpTo1900CountNoDays) {
    const SunClock a{1900, 3, 1, 0, 0, 0};
    const SunClock b{1850, 3, 1, 0, 0, 0};
    const SunClock c{1901, 3, 1, 0, 0, 0};
    EXPECT_EQ(SunJulianDay(a, 0.0f), SunJulianDay(b, 0.0f));
    EXPECT_EQ(SunJulianDay(c, 0.0f) - SunJulianDay(a, 0.0f), 365.0f);
}

TEST(SunPosition, AzimuthStaysDefinedAtCulmination) {
    // At the main site the cosine of the azimuth rounds just below -1 for a few seconds around
    // solar noon on many days; the azimuth must not turn into not-a-number there.
    const SunSite site{121.47264f, 31.231707f, 8.0f};
    for (uint8_t s = 10; s <= 25; ++s) {
        const SunPosition p = CalcSunPosition({2024, 1, 1, 11, 57, s}, site);
        ASSERT_TRUE(std::isfinite(p.AzimuthAngle)) << "11:57:" << int(s);
        EXPECT_NEAR(p.AzimuthAngle, 180.0f, 0.5f) << "11:57:" << int(s);
    }
}

TEST(SunPosition, FollowsTheSunThroughADay) {
    // Shanghai, equinox: azimuth rises monotonically east -> south -> west while the sun is up,
    // elevation peaks near local noon.
    const SunSite site{121.47264f, 31.231707f, 8.0f};
    float prev_az = -1.0f;
    float max_el = -90.0f;
    int max_hour = -1;
    for (uint8_t h = 7; h <= 17; ++h) {
        const SunPosition p = CalcSunPosition({2024, 3, 20, h, 0, 0}, site);
        EXPECT_GT(p.ElevationAngle, 0.0f) << int(h);
        EXPECT_GT(p.AzimuthAngle, prev_az) << int(h);
        prev_az = p.AzimuthAngle;
        if (p.ElevationAngle > max_el) {
            max_el = p.ElevationAngle;
            max_hour = h;
        }
    }
    EXPECT_EQ(max_hour, 12);
    EXPECT_NEAR(max_el, 90.0f - 31.23f, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// An independent step-by-step evaluation, written from the formulas alone: it has its own day
// count, day of year and float modulo, and uses nothing of the code under test but the record
// types. Every operation goes through a volatile, so its result is rounded to float and nothing
// can be fused or reordered across it. With `fuse` the multiply-adds are done as one fused
// operation instead, the way a contracting compiler would.
//
// One deliberate difference from the formulas: the arguments of the zenith and azimuth acos are
// clamped to -1..1, as the controller does, because rounding pushes the azimuth cosine just past
// -1 or 1 when the sun crosses the meridian, at noon and at midnight. Measured over every second
// of 2024 at the main site (121.47264 E, 31.231707 N, UTC+8): without the clamp the azimuth is
// not a number for 1,703 s, 593 of them with the sun above 0.1 degrees; the zenith argument never
// left -1..1. With the clamp the controller matched this evaluation bit for bit in all
// 31,622,400 seconds.

struct Ref {
    bool fuse;
    mutable int clamped = 0;  // acos arguments the clamp brought back to -1..1

    static float V(float x) {
        volatile float v = x;
        return v;
    }
    float Mul(float a, float b) const { return V(a * b); }
    float Div(float a, float b) const { return V(a / b); }
    float Add(float a, float b) const { return V(a + b); }
    float Sub(float a, float b) const { return V(a - b); }
    float MulAdd(float a, float b, float c) const {  // a*b + c
        return fuse ? V(std::fma(a, b, c)) : Add(Mul(a, b), c);
    }
    float MulSub(float a, float b, float c) const {  // c - a*b
        return fuse ? V(std::fma(-a, b, c)) : Sub(c, Mul(a, b));
    }
    float Rad(float d) const { return Mul(Div(d, 180.0f), 3.1415926f); }
    float Deg(float r) const { return Mul(Div(r, 3.1415926f), 180.0f); }
    float Sin(float d) const { return V(std::sin(Rad(d))); }
    float Cos(float d) const { return V(std::cos(Rad(d))); }
    float Tan(float d) const { return V(std::tan(Rad(d))); }

    static bool Leap(int y) { return (y % 400 == 0) || (y % 4 == 0 && y % 100 != 0); }

    // Ordinal day: k = -1 in leap years, -2 otherwise, integer division.
    static int DayOfYear(int y, int m, int d) {
        const int k = Leap(y) ? -1 : -2;
        if (m == 1) return d;
        if (m < 3) return d + 31;
        if (m <= 7) return d + 30 * (m - 1) + m / 2 + k;
        return d + 214 + 30 * (m - 8) + (m - 7) / 2 + k;
    }

    // x >= 0: (rint(x) % d) + (x - rint(x)); x < 0, a = |x|: 0 when (rint(a) % d) + (a - rint(a))
    // is 0, else d * (trunc(a / d) + 1) - a. rint rounds to nearest, ties to even.
    float Modulo(float x, int d) const {
        if (x >= 0.0f) {
            const long r = std::lrint(x);
            return Add(float(r % d), Sub(x, float(r)));
        }
        const float a = -x;
        const long r = std::lrint(a);
        if (Add(float(r % d), Sub(a, float(r))) == 0.0f) return 0.0f;
        const long q = long(Div(a, float(d)));  // truncated
        return Sub(Mul(float(d), float(q + 1)), a);
    }

    float AcosClamped(float x) const {
        if (x > 1.0f || x < -1.0f) ++clamped;
        if (x > 1.0f) x = 1.0f;
        if (x < -1.0f) x = -1.0f;
        return Deg(V(std::acos(x)));
    }

    SunPosition Run(const SunClock& c, const SunSite& s) const {
        int N = 0;
        for (int y = 1900; y < c.Year; ++y) N += Leap(y) ? 366 : 365;
        const int n = DayOfYear(c.Year, c.Month, c.Day);
        const float f =
            Div(Add(Div(Add(Div(float(c.Second), 60.0f), float(c.Minute)), 60.0f), float(c.Hour)),
                24.0f);
        const float jd = Add(Sub(Add(f, 2415018.5f), Div(s.TimeZone, 24.0f)), float(N + n + 1));
        const float T = Div(Sub(jd, 2451545.0f), 36525.0f);
        const float L0 = Modulo(MulAdd(T, MulAdd(T, 0.0003032f, 36000.76983f), 280.46646f), 360);
        const float M = MulAdd(T, MulSub(0.0001537f, T, 35999.05029f), 357.52911f);
        const float e = MulSub(T, MulAdd(0.0000001267f, T, 0.000042037f), 0.016708634f);
        const float sinM = Sin(M);
        const float C =
            MulAdd(Sin(Mul(3.0f, M)), 0.000289f,
                   MulAdd(Sin(Mul(2.0f, M)), MulSub(0.000101f, T, 0.019993f),
                          Mul(sinM, MulSub(T, MulAdd(0.000014f, T, 0.004817f), 1.914602f))));
        const float om = MulSub(1934.136f, T, 125.04f);
        const float lam = MulSub(0.00478f, Sin(om), Sub(Add(L0, C), 0.00569f));
        const float e0 =
            Add(23.0f,
                Div(Add(26.0f,
                        Div(MulSub(T, MulAdd(T, MulSub(T, 0.001813f, 0.00059f), 46.815f), 21.448f),
                            60.0f)),
                    60.0f));
        const float eps = MulAdd(0.00256f, Cos(om), e0);
        const float decl = Deg(V(std::asin(Mul(Sin(eps), Sin(lam)))));
        const float y = Mul(Tan(Div(eps, 2.0f)), Tan(Div(eps, 2.0f)));
        float b = Mul(y, Sin(Mul(2.0f, L0)));
        b = MulSub(Mul(2.0f, e), sinM, b);
        b = MulAdd(Mul(Mul(Mul(4.0f, e), y), sinM), Cos(Mul(2.0f, L0)), b);
        b = MulSub(Mul(Mul(0.5f, y), y), Sin(Mul(4.0f, L0)), b);
        b = MulSub(Mul(Mul(1.25f, e), e), Sin(Mul(2.0f, M)), b);
        const float eot = Mul(4.0f, Deg(b));
        const float lat = s.Latitude, lon = s.Longitude, tz = s.TimeZone;
        const float ha = Deg(V(std::acos(
            MulSub(Tan(lat), Tan(decl), Div(V(std::cos(1.5853348f)), Mul(Cos(lat), Cos(decl)))))));
        const float noon = Div(MulAdd(60.0f, tz, Sub(MulSub(4.0f, lon, 720.0f), eot)), 1440.0f);
        const float rise = Sub(noon, Div(Mul(4.0f, ha), 1440.0f));
        const float set = Add(noon, Div(Mul(4.0f, ha), 1440.0f));
        const float tst =
            Modulo(MulSub(60.0f, tz, MulAdd(4.0f, lon, MulAdd(1440.0f, f, eot))), 1440);
        const float H = Sub(Div(tst, 4.0f), 180.0f);
        const float Z =
            AcosClamped(MulAdd(Mul(Cos(lat), Cos(decl)), Cos(H), Mul(Sin(lat), Sin(decl))));
        const float E = Sub(90.0f, Z);
        float R;
        if (E > 85.0f) {
            R = 0.0f;
        } else if (E > 5.0f) {
            const float t = Tan(E);
            const float t3 = Mul(Mul(t, t), t);
            const float t5 = Mul(Mul(t3, t), t);
            R = Add(Sub(Div(58.1f, t), Div(0.07f, t3)), Div(0.000086f, t5));
        } else if (E > -0.575f) {
            R = MulAdd(E, MulAdd(E, MulAdd(E, MulAdd(E, 0.711f, -12.79f), 103.4f), -518.2f),
                       1735.0f);
        } else {
            R = Div(-20.772f, Tan(E));
        }
        const float a =
            AcosClamped(Div(MulSub(1.0f, Sin(decl), Mul(Sin(lat), Cos(Z))), Mul(Cos(lat), Sin(Z))));
        SunPosition p;
        p.AzimuthAngle = H > 0.0f ? Modulo(Add(a, 180.0f), 360) : Modulo(Sub(540.0f, a), 360);
        p.SunRiseTime = Mul(24.0f, rise);
        p.SunSetTime = Mul(24.0f, set);
        const float app = Add(E, Div(R, 3600.0f));
        p.ElevationAngle = app >= 89.0f ? 89.0f : (app < -89.0f ? -89.0f : app);
        return p;
    }
};

std::vector<std::pair<SunClock, SunSite>> Grid() {
    std::vector<std::pair<SunClock, SunSite>> g;
    const SunSite sites[] = {{116.4f, 39.9f, 8.0f},
                             {121.47264f, 31.231707f, 8.0f},
                             {-70.6f, -33.4f, -4.0f},
                             {55.3f, 25.2f, 4.0f},
                             {10.0f, 69.6f, 1.0f}};
    for (const auto& s : sites) {
        for (uint8_t month = 1; month <= 12; month += 1) {
            for (uint8_t hour = 0; hour < 24; hour += 1) {
                for (uint8_t minute = 7; minute < 60; minute += 20) {
                    g.push_back({{2024, month, 13, hour, minute, 41}, s});
                }
            }
        }
    }
    // Seconds at the main site where the azimuth cosine falls outside -1..1, by day and by night.
    const SunSite main_site = sites[1];
    for (uint8_t s = 16; s <= 19; ++s) g.push_back({{2024, 1, 1, 11, 57, s}, main_site});
    for (uint8_t s = 26; s <= 32; ++s) g.push_back({{2024, 1, 3, 23, 58, s}, main_site});
    return g;
}

bool SameBits(float a, float b) {
    return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}

TEST(SunPositionEvaluation, MatchesStepByStepSinglePrecisionBitForBit) {
    const Ref ref{false};
    for (const auto& [clock, site] : Grid()) {
        const SunPosition got = CalcSunPosition(clock, site);
        const SunPosition want = ref.Run(clock, site);
        ASSERT_TRUE(SameBits(got.ElevationAngle, want.ElevationAngle) &&
                    SameBits(got.AzimuthAngle, want.AzimuthAngle) &&
                    SameBits(got.SunRiseTime, want.SunRiseTime) &&
                    SameBits(got.SunSetTime, want.SunSetTime))
            << "month " << int(clock.Month) << " " << int(clock.Hour) << ":" << int(clock.Minute)
            << " lat " << site.Latitude << ": el " << got.ElevationAngle << "/"
            << want.ElevationAngle << " az " << got.AzimuthAngle << "/" << want.AzimuthAngle
            << " rise " << got.SunRiseTime << "/" << want.SunRiseTime;
    }
    // The grid reaches the clamp, the one place where the evaluation departs from the formulas.
    EXPECT_GE(ref.clamped, 11);
}

TEST(SunPositionEvaluation, GridWouldRevealFusedMultiplyAdds) {
    // The check above has teeth only if contraction changes the published values somewhere on
    // the grid; make sure it does, for every output.
    const Ref plain{false};
    const Ref fused{true};
    int el = 0, az = 0, rise = 0;
    for (const auto& [clock, site] : Grid()) {
        const SunPosition a = plain.Run(clock, site);
        const SunPosition b = fused.Run(clock, site);
        el += !SameBits(a.ElevationAngle, b.ElevationAngle);
        az += !SameBits(a.AzimuthAngle, b.AzimuthAngle);
        rise += !SameBits(a.SunRiseTime, b.SunRiseTime);
    }
    EXPECT_GT(el, 0);
    EXPECT_GT(az, 0);
    EXPECT_GT(rise, 0);
}

}  // namespace
