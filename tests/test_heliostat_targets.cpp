// Heliostat target steps in their plain form: thresholds, the normal's azimuth quadrants, and
// the reflection geometry (sunlight reflected about the computed normal reaches the receiver).
#include <gtest/gtest.h>

#include <cmath>

#include "AstronomicalAlgorithms.h"

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

struct VerticalCase {
    float sun_el, sun_az;
    float want_el, want_az;
};

TEST(BiaxVerticalTargets, SunAnglesOnlyAboveOneTenthDegree) {
    const float just_above = std::nextafter(0.1f, 1.0f);
    const VerticalCase cases[] = {
        {0.1f, 120.0f, 90.0f, 90.0f},  // exactly 0.1: night
        {just_above, 120.0f, just_above, 120.0f},
        {45.0f, 200.0f, 45.0f, 200.0f},
        {-0.15f, -0.15f, 90.0f, 90.0f},
        {-30.0f, 10.0f, 90.0f, 90.0f},
        {NAN, 180.0f, 90.0f, 90.0f},  // no sun position: night targets
    };
    for (const auto& c : cases) {
        float el = -1, az = -1;
        BiaxVerticalTargets(c.sun_el, c.sun_az, &el, &az);
        EXPECT_EQ(el, c.want_el) << "sun " << c.sun_el;
        EXPECT_EQ(az, c.want_az) << "sun " << c.sun_el;
    }
}

struct ComponentCase {
    float east, north, want;
};

TEST(NormalAzimuthFromComponents, QuadrantsAxesAndTheVerticalNormal) {
    const float held = 123.5f;
    const ComponentCase cases[] = {
        {1.0f, 1.0f, 45.0f},
        {-1.0f, 1.0f, 315.0f},
        {-1.0f, -1.0f, 225.0f},
        {1.0f, -1.0f, 135.0f},
        {1.0f, 0.0f, 90.0f},
        {-1.0f, 0.0f, 270.0f},
        {0.0f, 1.0f, 0.0f},
        {0.0f, -1.0f, 180.0f},
        {0.0f, 0.0f, held},
        {-0.0f, 0.0f, held},
        {1.0f, std::sqrt(3.0f), 30.0f},
        {-std::sqrt(3.0f), -1.0f, 240.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(NormalAzimuthFromComponents(c.east, c.north, held), c.want, 1e-4f)
            << "east " << c.east << " north " << c.north;
    }
    EXPECT_TRUE(std::isnan(NormalAzimuthFromComponents(NAN, 0.0f, held)));
    EXPECT_TRUE(std::isnan(NormalAzimuthFromComponents(1.0f, NAN, held)));
}

struct Vec {
    double x, y, z;
};
Vec Unit(double el_deg, double az_deg) {  // x east, y north, z up; azimuth clockwise from north
    return {std::cos(el_deg * kDeg) * std::sin(az_deg * kDeg),
            std::cos(el_deg * kDeg) * std::cos(az_deg * kDeg), std::sin(el_deg * kDeg)};
}
double Dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

struct ReflectCase {
    float sun_el, sun_az;
    TowerGeometry tower;
};

TEST(HeliostatNormal, ReflectsTheSunOntoTheReceiver) {
    const ReflectCase cases[] = {
        {50.0f, 180.0f, {9000, 23500, 2570}},    // receiver due south, sun due south
        {30.0f, 120.0f, {3000, 23500, 2570}},    // defaults of a fresh unit
        {10.0f, 250.0f, {27000, 10000, 21000}},  // receiver due north, low sun in the west
        {70.0f, 100.0f, {501, 500000, 100000}},  // far, tall, bearing just above 5 degrees
        {5.0f, 60.0f, {35500, 1, 1}},            // one centimetre away and high
    };
    for (const auto& c : cases) {
        float nel = NAN, naz = NAN;
        HeliostatNormal(c.sun_el, c.sun_az, c.tower, 0.0f, &nel, &naz);
        ASSERT_TRUE(std::isfinite(nel) && std::isfinite(naz));
        // Receiver direction from the mirror: the mirror lies at bearing beta from the tower foot
        // (0 east of it, 90 north of it), so the tower lies opposite.
        const double D = c.tower.Distance_To_TowerBottom_Plus100 / 100.0;
        const double H = c.tower.Tower_Height_Plus100 / 100.0;
        const double beta = c.tower.AzimuthAngle_To_Tower_Plus100 / 100.0;
        Vec t{-D * std::cos(beta * kDeg), -D * std::sin(beta * kDeg), H};
        const double tl = std::sqrt(Dot(t, t));
        t = {t.x / tl, t.y / tl, t.z / tl};
        const Vec s = Unit(c.sun_el, c.sun_az);
        const Vec n = Unit(nel, naz);
        const double k = 2.0 * Dot(n, s);
        const Vec r{k * n.x - s.x, k * n.y - s.y, k * n.z - s.z};
        EXPECT_NEAR(r.x, t.x, 2e-4) << "sun " << c.sun_el << "/" << c.sun_az;
        EXPECT_NEAR(r.y, t.y, 2e-4) << "sun " << c.sun_el << "/" << c.sun_az;
        EXPECT_NEAR(r.z, t.z, 2e-4) << "sun " << c.sun_el << "/" << c.sun_az;
    }
}

TEST(HeliostatNormal, SouthernReceiverAndSouthernSunGiveASouthFacingNormal) {
    float nel = 0, naz = 0;
    HeliostatNormal(50.0f, 180.0f, {9000, 23500, 2570}, 0.0f, &nel, &naz);
    EXPECT_NEAR(naz, 180.0f, 1e-3f);
    // In the vertical plane the normal bisects the receiver's and the sun's elevations.
    const float receiver_el = std::atan(25.70f / 235.00f) / float(kDeg);
    EXPECT_NEAR(nel, (receiver_el + 50.0f) / 2.0f, 1e-3f);
}

struct ReflectionTargetCase {
    float sun_el;
    float want_el, want_az;
};

TEST(BiaxReflectionTargets, DayFromOneTenthDegreeNightAtBackAngle) {
    const float normal_el = 20.0f, normal_az = 170.0f;
    const uint16_t back = 75;
    const ReflectionTargetCase cases[] = {
        {0.1f, 110.0f, 170.0f},  // exactly 0.1 is day here
        {std::nextafter(0.1f, 0.0f), 75.0f, 90.0f},
        {60.0f, 110.0f, 170.0f},
        {-5.0f, 75.0f, 90.0f},
        {NAN, 75.0f, 90.0f},
    };
    for (const auto& c : cases) {
        float el = -1, az = -1;
        BiaxReflectionTargets(c.sun_el, normal_el, normal_az, back, &el, &az);
        EXPECT_EQ(el, c.want_el) << "sun " << c.sun_el;
        EXPECT_EQ(az, c.want_az) << "sun " << c.sun_el;
    }
}

struct TubeCase {
    float tube_el, tube_az;
    float want_el, want_az;
};

TEST(TubeTargets, OpenBandsElseHoldTheMeasuredAngles) {
    const float mel = 33.3f, maz = 201.0f;
    const TubeCase cases[] = {
        {45.0f, 180.0f, 45.0f, 180.0f},
        {91.0f, 140.0f, mel, maz},  // both bounds are excluded
        {0.1f, 255.0f, mel, maz},
        {std::nextafter(91.0f, 0.0f), std::nextafter(140.0f, 200.0f), std::nextafter(91.0f, 0.0f),
         std::nextafter(140.0f, 200.0f)},
        {std::nextafter(0.1f, 1.0f), std::nextafter(255.0f, 0.0f), std::nextafter(0.1f, 1.0f),
         std::nextafter(255.0f, 0.0f)},
        {NAN, NAN, mel, maz},
        {-10.0f, 300.0f, mel, maz},
        {0.1f, 200.0f, mel, 200.0f},  // each axis decided on its own
    };
    for (const auto& c : cases) {
        float el = -1, az = -1;
        TubeTargets(c.tube_el, c.tube_az, mel, maz, &el, &az);
        EXPECT_EQ(el, c.want_el) << "tube " << c.tube_el << "/" << c.tube_az;
        EXPECT_EQ(az, c.want_az) << "tube " << c.tube_el << "/" << c.tube_az;
    }
}

}  // namespace
