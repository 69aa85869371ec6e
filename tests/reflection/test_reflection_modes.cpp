// Biaxial-reflection build: the automatic modes with this build's default soft limits, on its
// elevation scale (90 with the mirror's normal horizontal, 180 with it at the zenith). Tracking
// passes every normal the sun and the tower can ask for and the night position; snow still tips
// the mirror away from lying flat.
#include <gtest/gtest.h>

#include "GlobalDefine.h"
#include "Init.h"
#include "WorkModeManager.h"
#include "tests/module_reset.h"

namespace {

static_assert(ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION);

auto& G = GlobalVariable;

class ReflectionModes : public ::testing::Test {
  protected:
    void SetUp() override {
        G = GlobalVariableDef{};
        // The mode changes go to the log's buffer, its locks free.
        module_reset::log();
        module_reset::fresh_log_locks();
        ConfigParaInit();
        G.Motor[0].ActualAngle = 120.0f;
        G.Motor[1].ActualAngle = 150.0f;
        G.AstronomyPara.Heliostat_AzimuthAngle = 160.0f;
        WorkModeInit();
    }
    static void Pass(int n = 1) {
        for (int i = 0; i < n; ++i) WorkModeMg(G.WorkMode.SystemStatus);
    }
    static void Enter(uint32_t code) {
        G.WorkMode.WorkMode = code;
        Pass(3);
    }
};

TEST_F(ReflectionModes, TrackingTakesEveryNormalUpToTheZenith) {
    struct Case {
        float computed, target;
    };
    const Case cases[] = {
        {135.8f, 135.8f},  // the normal 45.8 degrees up
        {90.0f, 90.0f},    // the night position (BackAngle)
        {179.5f, 179.5f}, {180.0f, 180.0f},
        {184.0f, 180.0f},  // past the zenith: held at the upper limit less a degree
        {0.5f, 1.0f},
    };
    Enter(AUTO_TRACKER_MODE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.computed);
        G.AstronomyPara.Heliostat_ElevationAngle = c.computed;
        Pass();
        EXPECT_EQ(G.WorkMode.Target, c.target);
        EXPECT_EQ(G.Motor[0].MotorEnable, 1);
    }
}

TEST_F(ReflectionModes, SnowTipsTheMirrorToTheSteepEndOnItsSideOfTheZenith) {
    struct Case {
        float angle, target;
    };
    const Case cases[] = {
        {135.0f, 2.0f},    // tracking by day: to the lower limit, never flat
        {90.0f, 2.0f},     // standing at its night position
        {180.05f, 2.0f},   // within a tenth of the zenith counts as this side
        {180.2f, 179.0f},  // past the zenith: to the upper limit's end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        G.Motor[0].ActualAngle = c.angle;
        Enter(AUTO_SNOW_MODE);
        EXPECT_EQ(G.WorkMode.Target, c.target);
    }
}

// The positions that lay the mirror flat, facing the sky, are at the zenith of this build's scale:
// its 90 stands the mirror upright, the worst place for it in a gale.
TEST_F(ReflectionModes, TheFlatPositionsFaceTheSky) {
    const uint32_t codes[] = {AUTO_WIND_MODE, EMERGENCY_AVOID_MODE, MAINTENANCE_MODE,
                              MANUAL_HORIZONTOL_MODE};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        Enter(code);
        EXPECT_EQ(G.WorkMode.Target, 180.0f);
        EXPECT_EQ(G.Motor[0].MotorEnable, 1);
    }
}

}  // namespace
