// The independent sun reference (NREL solar position algorithm) against its published example
// and its intermediate results, and its Julian day against known dates.
#include <gtest/gtest.h>

#include "spa.h"

namespace {

// 17 October 2003, 12:30:30 local at UTC-7, Golden (Colorado); the published results.
TEST(Spa, PublishedExample) {
    spa::Input in{};
    in.year = 2003;
    in.month = 10;
    in.day = 17;
    in.hour = 19;  // 12:30:30 at UTC-7
    in.minute = 30;
    in.second = 30;
    in.delta_t = 67;
    in.longitude = -105.1786;
    in.latitude = 39.742476;
    in.elevation_m = 1830.14;
    in.pressure_mbar = 820;
    in.temperature_c = 11;
    const spa::Output o = spa::compute(in);

    EXPECT_NEAR(o.jd, 2452930.312847, 1e-6);
    EXPECT_NEAR(o.l_deg, 24.0182616917, 1e-9);
    EXPECT_NEAR(o.b_deg, -0.0001011219, 1e-9);
    EXPECT_NEAR(o.r_au, 0.9965422974, 1e-9);
    EXPECT_NEAR(o.delta_psi, -0.00399840, 1e-8);
    EXPECT_NEAR(o.delta_epsilon, 0.00166657, 1e-8);
    EXPECT_NEAR(o.epsilon, 23.440465, 1e-6);
    EXPECT_NEAR(o.lambda, 204.0085519281, 1e-9);
    EXPECT_NEAR(o.nu, 318.5119, 1e-4);
    EXPECT_NEAR(o.alpha, 202.22741, 1e-5);
    EXPECT_NEAR(o.delta, -9.31434, 1e-5);
    EXPECT_NEAR(o.h, 11.105900, 1e-5);
    EXPECT_NEAR(o.delta_prime, -9.316179, 1e-5);
    EXPECT_NEAR(o.e0, 39.872046, 1e-5);
    EXPECT_NEAR(o.zenith, 50.11162, 1e-5);
    EXPECT_NEAR(o.azimuth, 194.34024, 1e-5);
}

struct JdCase {
    int year, month, day, hour, minute;
    double jd;
};

TEST(Spa, JulianDayOfKnownDates) {
    const JdCase cases[] = {
        {2000, 1, 1, 12, 0, 2451545.0}, {1999, 1, 1, 0, 0, 2451179.5},
        {1987, 1, 27, 0, 0, 2446822.5}, {1987, 6, 19, 12, 0, 2446966.0},
        {1988, 1, 27, 0, 0, 2447187.5}, {1600, 12, 31, 0, 0, 2305812.5},
        {837, 4, 10, 7, 12, 2026871.8},  // Julian calendar before 1582
        {2024, 3, 1, 0, 0, 2460370.5},   // after a leap day
    };
    for (const JdCase& c : cases)
        EXPECT_NEAR(spa::julian_day(c.year, c.month, c.day, c.hour, c.minute, 0), c.jd, 1e-6)
            << c.year << "-" << c.month << "-" << c.day;
}

}  // namespace
