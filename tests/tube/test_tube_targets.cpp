// Tube-sensor build: the task cycle takes the tube's angles inside their bands, holds the
// measured angles otherwise, and copies the elevation target for the flood mode.
#include <gtest/gtest.h>

#include <cmath>

#include "AstronomicalAlgorithms.h"
#include "GlobalDefine.h"
#include "log.h"

void Log_AddSysInterEvent(uint16_t, int32_t, int32_t, int32_t) {}

namespace {

auto& G = GlobalVariable;

// Compilation fails unless this is the tube-sensor build.
static_assert(ALGORITHMS == TUBE_SENSOR);

struct TubeCycleCase {
    float tube_el, tube_az;
    float want_el, want_az;
};

// Out-of-band or NaN values fall back to the Motor actual angles. The NaN case holds elevation but
// takes azimuth 200, so each axis is judged on its own. Elevation 91 and 0.1 and azimuth 140 and
// 255 are rejected, while 90.9 and 140.1 are taken.
TEST(TubeCycle, TargetsFromTheTubeOrHeldAndCopiedForFlood) {
    G.Motor[0].ActualAngle = 42.5f;
    G.Motor[1].ActualAngle = 175.0f;
    const TubeCycleCase cases[] = {
        {45.0f, 180.0f, 45.0f, 180.0f}, {91.0f, 140.0f, 42.5f, 175.0f},
        {0.1f, 255.0f, 42.5f, 175.0f},  {90.9f, 140.1f, 90.9f, 140.1f},
        {NAN, 200.0f, 42.5f, 200.0f},
    };
    for (const auto& c : cases) {
        G.FixSunTubePara.tubeElevationAngle = c.tube_el;
        G.FixSunTubePara.tubeAzimuthAngle = c.tube_az;
        AstronomyCycle();
        EXPECT_EQ(G.AstronomyPara.Heliostat_ElevationAngle, c.want_el) << c.tube_el;
        EXPECT_EQ(G.AstronomyPara.Heliostat_AzimuthAngle, c.want_az) << c.tube_az;
        // The flood-mode target follows whichever elevation was chosen.
        EXPECT_EQ(G.AstronomyPara.AstronomicalTargetAngle, c.want_el);
    }
    EXPECT_EQ(G.VarFlag.Task_Astronomy_done, 1);
}

TEST(TubeCycle, SunPositionIsStillPublished) {
    G.ConfigPara.Longitude = 116.4f;
    G.ConfigPara.Latitude = 39.9f;
    G.ConfigPara.TimeZone = 8.0f;
    // Clearing Time first zeroes its minute and second, because GlobalVariable still holds what
    // the earlier test left there.
    G.Time = {};
    G.Time.Year = 2024;
    G.Time.Month = 6;
    G.Time.Day = 21;
    G.Time.Hour = 12;
    AstronomyCycle();
    EXPECT_NEAR(G.AstronomyPara.ElevationAngle, 73.2f, 0.05f);
    EXPECT_NEAR(G.AstronomyPara.AzimuthAngle, 167.0f, 0.05f);
}

}  // namespace
