// Biaxial-reflection build: the sun-position task cycle publishes the mirror normal on every
// cycle and turns it into axis targets by day, BackAngle and 90 by night.
#include <gtest/gtest.h>

#include <cmath>

#include "AstronomicalAlgorithms.h"
#include "GlobalDefine.h"
#include "log.h"

void Log_AddSysInterEvent(uint16_t, int32_t, int32_t, int32_t) {}

namespace {

auto& G = GlobalVariable;

static_assert(ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION);

class ReflectionCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        G.ConfigPara.Longitude = 116.4f;
        G.ConfigPara.Latitude = 39.9f;
        G.ConfigPara.TimeZone = 8.0f;
        G.ConfigPara.Heliostat_AzimuthAngle_To_Tower = 9000;  // receiver due south
        G.ConfigPara.Heliostat_Distance_To_TowerBottom_Plus100 = 23500;
        G.ConfigPara.Tower_Height_Plus100 = 2570;
        G.ConfigPara.BackAngle = 70;
    }
    static void At(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi) {
        G.Time.Year = y;
        G.Time.Month = mo;
        G.Time.Day = d;
        G.Time.Hour = h;
        G.Time.Minute = mi;
        G.Time.Second = 0;
    }
};

TEST_F(ReflectionCycle, DayTargetsAreTheNormalTurnedOntoTheAxes) {
    At(2024, 6, 21, 12, 0);
    AstronomyCycle();
    const auto& a = G.AstronomyPara;
    EXPECT_NEAR(a.ElevationAngle, 73.2f, 0.05f);
    EXPECT_EQ(a.Heliostat_ElevationAngle, a.Heliostat_NoramlElevationAngle + 90.0f);
    EXPECT_EQ(a.Heliostat_AzimuthAngle, a.Heliostat_NoramlAzimuthAngle);
    // Sun high in the south-south-east, receiver low in the south: the normal points between.
    EXPECT_GT(a.Heliostat_NoramlAzimuthAngle, 167.0f);
    EXPECT_LT(a.Heliostat_NoramlAzimuthAngle, 180.0f);
    EXPECT_GT(a.Heliostat_NoramlElevationAngle, 6.0f);
    EXPECT_LT(a.Heliostat_NoramlElevationAngle, 73.2f);
    EXPECT_EQ(G.VarFlag.Task_Astronomy_done, 1);
}

TEST_F(ReflectionCycle, NightTargetsAreBackAngleAndNinetyWhileTheNormalIsStillPublished) {
    At(2024, 6, 21, 0, 0);
    AstronomyCycle();
    const auto& a = G.AstronomyPara;
    ASSERT_LT(a.ElevationAngle, 0.0f);
    EXPECT_EQ(a.Heliostat_ElevationAngle, 70.0f);
    EXPECT_EQ(a.Heliostat_AzimuthAngle, 90.0f);
    EXPECT_TRUE(std::isfinite(a.Heliostat_NoramlElevationAngle));
    EXPECT_TRUE(std::isfinite(a.Heliostat_NoramlAzimuthAngle));
}

TEST_F(ReflectionCycle, ReceiverSouthAndSunSouthGiveANormalDueSouth) {
    // Find the instant of culmination to the minute and check the normal's azimuth there.
    float best = 360.0f, best_normal = 0.0f;
    for (uint8_t m = 0; m < 60; ++m) {
        At(2024, 3, 20, 12, m);
        AstronomyCycle();
        const float d = std::fabs(G.AstronomyPara.AzimuthAngle - 180.0f);
        if (d < best) {
            best = d;
            best_normal = G.AstronomyPara.Heliostat_NoramlAzimuthAngle;
        }
    }
    ASSERT_LT(best, 0.3f);
    EXPECT_NEAR(best_normal, 180.0f, 0.3f);
}

}  // namespace
