// Sun-position task cycle of the main build (the mirror faces the sun) and the movement
// recorder it runs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "AstronomicalAlgorithms.h"
#include "GlobalDefine.h"
#include "MotorProtection.h"
#include "log.h"

struct Event {
    uint16_t event;
    int32_t p1, p2, p3;
    bool operator==(const Event&) const = default;
};
static std::vector<Event> g_events;
void Log_AddSysInterEvent(uint16_t event, int32_t p1, int32_t p2, int32_t p3) {
    g_events.push_back({event, p1, p2, p3});
}

namespace {

auto& G = GlobalVariable;

static_assert(ALGORITHMS == AUTO_BIAX_VERTICAL);

void At(uint8_t h, uint8_t mi) {
    G.Time.Year = 2024;
    G.Time.Month = 6;
    G.Time.Day = 21;
    G.Time.Hour = h;
    G.Time.Minute = mi;
    G.Time.Second = 0;
    G.Time.TodayTime = float(h) + float(mi) / 60.0f;
}

class AstronomyTask : public ::testing::Test {
  protected:
    void SetUp() override {
        G.ConfigPara.Longitude = 116.4f;
        G.ConfigPara.Latitude = 39.9f;
        G.ConfigPara.TimeZone = 8.0f;
    }
};

TEST_F(AstronomyTask, DayTargetsAreTheSunNightTargetsNinety) {
    At(12, 0);
    AstronomyCycle();
    const auto& a = G.AstronomyPara;
    EXPECT_NEAR(a.ElevationAngle, 73.2f, 0.05f);
    EXPECT_NEAR(a.AzimuthAngle, 167.0f, 0.05f);
    EXPECT_NEAR(a.SunRiseTime, 4.77f, 0.01f);
    EXPECT_NEAR(a.SunSetTime, 19.77f, 0.01f);
    EXPECT_EQ(a.Heliostat_ElevationAngle, a.ElevationAngle);
    EXPECT_EQ(a.Heliostat_AzimuthAngle, a.AzimuthAngle);
    EXPECT_EQ(G.VarFlag.Task_Astronomy_done, 1);

    At(22, 0);
    AstronomyCycle();
    EXPECT_LT(a.ElevationAngle, 0.0f);
    EXPECT_EQ(a.Heliostat_ElevationAngle, 90.0f);
    EXPECT_EQ(a.Heliostat_AzimuthAngle, 90.0f);
}

TEST_F(AstronomyTask, NewSiteTakesEffectAtTheNextCycle) {
    At(12, 0);
    AstronomyCycle();
    const float beijing = G.AstronomyPara.ElevationAngle;
    G.ConfigPara.Latitude = -33.9f;  // southern winter
    AstronomyCycle();
    EXPECT_NEAR(G.AstronomyPara.ElevationAngle, 90.0f - 33.9f - 23.44f, 0.5f);
    EXPECT_LT(G.AstronomyPara.ElevationAngle, beijing);
}

// ---------------------------------------------------------------------------------------------
// Movement recorder

// The recorder fixes its threshold and interval at its first call in the process (the firmware
// always passes 2 degrees and 120 s) and keeps its reference from one call to the next. Each
// case sets its own reference: two calls twelve hours apart, the second of which the interval
// lets through whatever reference the recorder held before.
class MovementRecorder : public ::testing::Test {
  protected:
    static void Reference(float today_hours, float elv, float az) {
        GlobalVariable.Time.TodayTime = std::fmod(today_hours + 12.0f, 24.0f);
        Log_CheckAndRecordAngleChange(elv, az, 2.0f, 120);
        GlobalVariable.Time.TodayTime = today_hours;
        Log_CheckAndRecordAngleChange(elv, az, 2.0f, 120);
        g_events.clear();
    }
};

struct RecorderStep {
    float today_hours;
    float elv, az;
    bool logged;
    int32_t p3;  // elapsed seconds when logged
};

TEST_F(MovementRecorder, LogsLargeMovesAtMostOncePerInterval) {
    Reference(10.0f, 30.0f, 100.0f);
    const RecorderStep steps[] = {
        {10.0f + 60.0f / 3600, 40.0f, 100.0f, false, 0},  // moved, but only 60 s later
        {10.0f + 121.0f / 3600, 40.0f, 100.0f, true, 121},
        {10.0f + 250.0f / 3600, 41.0f, 101.5f, false, 0},  // 2 degrees or less: nothing
        {10.0f + 400.0f / 3600, 41.0f, 104.0f, true, 150},
    };
    for (const auto& s : steps) {
        g_events.clear();
        GlobalVariable.Time.TodayTime = s.today_hours;
        Log_CheckAndRecordAngleChange(s.elv, s.az, 2.0f, 120);
        if (s.logged) {
            ASSERT_EQ(g_events.size(), 1u) << s.today_hours;
            EXPECT_EQ(g_events[0].event, LOG_EVT_ELV_AZ_ANGLE_CHANGE);
            EXPECT_EQ(g_events[0].p1, int32_t(s.elv * 100));
            EXPECT_EQ(g_events[0].p2, int32_t(s.az * 100));
            EXPECT_NEAR(g_events[0].p3, s.p3, 1);
        } else {
            EXPECT_TRUE(g_events.empty()) << s.today_hours;
        }
    }
}

TEST_F(MovementRecorder, ElapsedTimeWrapsThroughMidnight) {
    Reference(23.0f + 59.0f / 60.0f, 10.0f, 10.0f);
    GlobalVariable.Time.TodayTime = 2.0f / 60.0f;
    Log_CheckAndRecordAngleChange(15.0f, 10.0f, 2.0f, 120);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_NEAR(g_events[0].p3, 180, 1);
}

TEST_F(MovementRecorder, NegativeAndHugeAnglesAreLoggedWithoutFault) {
    Reference(1.0f, 0.0f, 0.0f);
    GlobalVariable.Time.TodayTime = 2.0f;
    Log_CheckAndRecordAngleChange(-5.0f, 1.0e12f, 2.0f, 120);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].p1, 0);       // negative gives 0
    EXPECT_EQ(g_events[0].p2, 0xFFFF);  // beyond the integer range saturates
}

}  // namespace
