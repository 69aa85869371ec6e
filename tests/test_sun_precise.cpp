// The precise sun model against the independent reference (the NREL solar position algorithm)
// over a year at three sites, with the exact model's figures beside it; and what the precise
// model does differently at the edges: no elevation clamp, a continuous Julian day.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "AstronomicalAlgorithms.h"
#include "GlobalDefine.h"
#include "spa.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Site {
    const char* name;
    float latitude, longitude, time_zone;
};
const Site kSites[] = {
    {"31.2 N (Shanghai)", 31.2f, 121.5f, 8.0f},
    {"39.7 N (Golden)", 39.7f, -105.2f, -7.0f},
    {"23.7 S (Alice Springs)", -23.7f, 133.9f, 9.5f},
};

// The reference for the controller's site at a universal time: sea level, standard atmosphere.
spa::Output Reference(const Site& s, long long utc) {
    // The floats the controller holds for its site.
    return spa::at_utc(static_cast<double>(utc), s.latitude, s.longitude, 0);
}

SunClock LocalClock(const Site& s, long long utc) {
    const spa::Civil c =
        spa::civil_of(static_cast<double>(utc + std::llround(s.time_zone * 3600.0)));
    return SunClock{uint16_t(c.year), uint8_t(c.month),  uint8_t(c.day),
                    uint8_t(c.hour),  uint8_t(c.minute), uint8_t(c.second)};
}

double AzimuthDifference(double a, double b) {
    return std::remainder(a - b, 360.0);
}

// Angle on the sky between two directions given by elevation and azimuth, degrees.
double Separation(double el1, double az1, double el2, double az2) {
    const double r = kPi / 180.0;
    const double c = std::sin(el1 * r) * std::sin(el2 * r) +
                     std::cos(el1 * r) * std::cos(el2 * r) * std::cos((az1 - az2) * r);
    return std::acos(std::fmin(1.0, std::fmax(-1.0, c))) / r;
}

struct Errors {
    double max_el = 0, max_az = 0, max_sky = 0, sum_el2 = 0, sum_sky2 = 0;
    long n = 0;
    void Add(double el, double az, double sky) {
        max_el = std::fmax(max_el, std::fabs(el));
        max_az = std::fmax(max_az, std::fabs(az));
        max_sky = std::fmax(max_sky, sky);
        sum_el2 += el * el;
        sum_sky2 += sky * sky;
        ++n;
    }
};

constexpr long long k2024 = 1704067200;  // 2024-01-01 00:00 UTC

// A year every 37 minutes wherever the sun stands above 5 degrees. The azimuth is compared
// below 85 degrees of elevation (near the zenith a hair's breadth moves it by degrees); the
// angle on the sky everywhere.
TEST(SunPrecise, WithinThreeThousandthsOfADegreeOfTheReferenceOverAYear) {
    std::printf("%-24s %6s | %-29s | %-29s\n", "site", "n", "precise: el  az(<85)  sky",
                "exact: el  az(<85)  sky");
    for (const Site& s : kSites) {
        SCOPED_TRACE(s.name);
        Errors precise, exact;
        double exact_below_clamp = 0;  // sky error of the exact model below 88 degrees
        for (long long t = k2024; t < k2024 + 366LL * 86400; t += 37 * 60) {
            const spa::Output r = Reference(s, t);
            if (r.elevation <= 5.0) continue;
            const SunClock c = LocalClock(s, t);
            const SunSite site{s.longitude, s.latitude, s.time_zone};
            const SunPosition p = CalcSunPositionPrecise(c, site);
            const SunPosition e = CalcSunPosition(c, site);
            const bool az_counts = r.elevation < 85.0;
            precise.Add(p.ElevationAngle - r.elevation,
                        az_counts ? AzimuthDifference(p.AzimuthAngle, r.azimuth) : 0.0,
                        Separation(p.ElevationAngle, p.AzimuthAngle, r.elevation, r.azimuth));
            exact.Add(e.ElevationAngle - r.elevation,
                      az_counts ? AzimuthDifference(e.AzimuthAngle, r.azimuth) : 0.0,
                      Separation(e.ElevationAngle, e.AzimuthAngle, r.elevation, r.azimuth));
            if (r.elevation < 88.0)
                exact_below_clamp =
                    std::fmax(exact_below_clamp,
                              Separation(e.ElevationAngle, e.AzimuthAngle, r.elevation, r.azimuth));
        }
        std::printf("%-24s %6ld | max %.5f %.5f %.5f | max %.4f %.4f %.4f (sky below 88: %.4f)\n",
                    s.name, precise.n, precise.max_el, precise.max_az, precise.max_sky,
                    exact.max_el, exact.max_az, exact.max_sky, exact_below_clamp);
        std::printf("%-24s %6s | rms %.5f       %.5f | rms %.4f        %.4f\n", "", "",
                    std::sqrt(precise.sum_el2 / precise.n), std::sqrt(precise.sum_sky2 / precise.n),
                    std::sqrt(exact.sum_el2 / exact.n), std::sqrt(exact.sum_sky2 / exact.n));
        EXPECT_GT(precise.n, 5000);
        EXPECT_LT(precise.max_el, 0.003);
        EXPECT_LT(precise.max_az, 0.003);
        EXPECT_LT(precise.max_sky, 0.003);
        // The exact (default) model against the same reference: about a tenth of a degree away from
        // its 89-degree clamp.
        EXPECT_LT(exact_below_clamp, 0.12);
    }
}

// Around the apparent horizon the refraction fades out over a degree instead of vanishing at
// once (the published formula's cut-off would make the elevation jump by 0.6 degree).
TEST(SunPrecise, RefractionFadesBelowTheHorizon) {
    const SunSite site{121.5f, 31.2f, 8.0f};
    float prev = CalcSunPositionPrecise({2024, 3, 20, 5, 30, 0}, site).ElevationAngle;
    for (int s = 5 * 3600 + 30 * 60 + 1; s <= 6 * 3600 + 30 * 60; ++s) {
        const float el =
            CalcSunPositionPrecise(
                {2024, 3, 20, uint8_t(s / 3600), uint8_t(s / 60 % 60), uint8_t(s % 60)}, site)
                .ElevationAngle;
        ASSERT_GT(el, prev) << s;  // rising, never a step back
        ASSERT_LT(el - prev, 0.012f) << s;
        prev = el;
    }
}

// Where the sun passes the zenith the precise model follows it up; the exact one stops at 89.
TEST(SunPrecise, FollowsTheSunToTheZenith) {
    const Site tropic{"23.44 N", 23.44f, 0.0f, 0.0f};
    float highest = 0.0f;
    for (int minute = 11 * 60 + 50; minute <= 12 * 60 + 10; ++minute) {
        const SunClock c{2024, 6, 20, uint8_t(minute / 60), uint8_t(minute % 60), 0};
        const SunPosition p =
            CalcSunPositionPrecise(c, {tropic.longitude, tropic.latitude, tropic.time_zone});
        ASSERT_TRUE(std::isfinite(p.ElevationAngle)) << minute;
        ASSERT_TRUE(std::isfinite(p.AzimuthAngle)) << minute;
        EXPECT_GE(p.AzimuthAngle, 0.0f);
        EXPECT_LT(p.AzimuthAngle, 360.0f);
        const spa::Output r = Reference(tropic, 1718841600LL + minute * 60LL);  // 2024-06-20
        EXPECT_NEAR(p.ElevationAngle, r.elevation, 0.003) << minute;
        highest = std::fmax(highest, p.ElevationAngle);
        EXPECT_LE(CalcSunPosition(c, {tropic.longitude, tropic.latitude, tropic.time_zone})
                      .ElevationAngle,
                  89.0f);
    }
    EXPECT_GT(highest, 89.9f);
}

// The Julian day follows the clock to the second: no steps at the quarter days, where the exact
// model's float day count jumps (the sun well up, where refraction changes slowly).
TEST(SunPrecise, MovesSmoothlyThroughTheDay) {
    const SunSite site{121.5f, 31.2f, 8.0f};
    SunPosition prev = CalcSunPositionPrecise({2024, 3, 20, 7, 0, 0}, site);
    for (int s = 7 * 3600 + 1; s <= 17 * 3600; ++s) {
        const SunPosition p = CalcSunPositionPrecise(
            {2024, 3, 20, uint8_t(s / 3600), uint8_t(s / 60 % 60), uint8_t(s % 60)}, site);
        // The sun moves at most 15 degrees an hour: 0.0042 degree a second.
        ASSERT_LT(std::fabs(p.ElevationAngle - prev.ElevationAngle), 0.0045f) << s;
        ASSERT_LT(std::fabs(AzimuthDifference(p.AzimuthAngle, prev.AzimuthAngle)), 0.02) << s;
        prev = p;
    }
}

// Sunrise and sunset agree with the exact model's to a couple of minutes, and are not numbers
// where the sun does not rise (polar night) or set (midnight sun).
TEST(SunPrecise, SunriseAndSunset) {
    struct Case {
        SunClock clock;
        SunSite site;
        bool rises;
    };
    const Case cases[] = {
        {{2024, 6, 21, 12, 0, 0}, {116.4f, 39.9f, 8.0f}, true},
        {{2024, 12, 21, 12, 0, 0}, {-105.2f, 39.7f, -7.0f}, true},
        {{2024, 3, 20, 12, 0, 0}, {133.9f, -23.7f, 9.5f}, true},
        {{2024, 12, 21, 12, 0, 0}, {18.9f, 78.2f, 1.0f}, false},  // polar night
        {{2024, 6, 21, 12, 0, 0}, {18.9f, 78.2f, 1.0f}, false},   // midnight sun
    };
    for (const Case& c : cases) {
        const SunPosition p = CalcSunPositionPrecise(c.clock, c.site);
        const SunPosition e = CalcSunPosition(c.clock, c.site);
        if (c.rises) {
            EXPECT_NEAR(p.SunRiseTime, e.SunRiseTime, 2.0 / 60) << c.site.Latitude;
            EXPECT_NEAR(p.SunSetTime, e.SunSetTime, 2.0 / 60) << c.site.Latitude;
        } else {
            EXPECT_TRUE(std::isnan(p.SunRiseTime)) << c.clock.Month;
            EXPECT_TRUE(std::isnan(p.SunSetTime)) << c.clock.Month;
        }
    }
}

// This build's task uses the exact model unless the precise one was chosen.
TEST(SunModel, TheTaskUsesTheModelOfTheBuild) {
    auto& g = GlobalVariable;
    g.Time = TimeDef{};
    g.Time.Year = 2024;
    g.Time.Month = 6;
    g.Time.Day = 21;
    g.Time.Hour = 9;
    g.Time.Minute = 17;
    g.Time.Second = 5;
    g.ConfigPara.Longitude = 121.5f;
    g.ConfigPara.Latitude = 31.2f;
    g.ConfigPara.TimeZone = 8.0f;
    CalcSolarZenithAngleAndAzimuthAngle();
    const SunClock c{2024, 6, 21, 9, 17, 5};
    const bool precise = std::strcmp(SunModelName(), "precise") == 0;
    if (!precise) {
        EXPECT_STREQ(SunModelName(), "exact");
    }
    const SunPosition want = precise ? CalcSunPositionPrecise(c, {121.5f, 31.2f, 8.0f})
                                     : CalcSunPosition(c, {121.5f, 31.2f, 8.0f});
    EXPECT_EQ(g.AstronomyPara.ElevationAngle, want.ElevationAngle);
    EXPECT_EQ(g.AstronomyPara.AzimuthAngle, want.AzimuthAngle);
    g.AstronomyPara = AstronomyParaDef{};
}

}  // namespace
