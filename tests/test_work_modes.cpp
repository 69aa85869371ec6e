// Work-mode manager: dispatch sequences and their records, the wind and battery checks, and
// what every mode does with the two axes. One manager pass = one call of WorkModeMg, as the
// work-mode task makes every 10 ms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "GlobalDefine.h"
#include "WorkModeManager.h"
#include "log.h"

// Mode-change records, captured in place of the flash log.
struct ModeRecord {
    // Field order follows Log_AddWorkModeChange's arguments, so the brace list in push_back fills
    // new, old and type in that order. The defaulted == compares all three fields, which lets
    // whole record vectors be compared with EXPECT_EQ.
    int32_t new_mode, old_mode;
    uint16_t type;
    bool operator==(const ModeRecord&) const = default;
};
// Shared by every test in the file. SetUp clears it after WorkModeInit, so records written during
// initialisation never count. Several tests clear it again part-way so that only the records of
// the step under test remain.
static std::vector<ModeRecord> g_records;
// Each call appends one record, so the vector keeps the manager's calls in the order they were
// made.
void Log_AddWorkModeChange(int32_t newMode, int32_t oldMode, uint16_t type) {
    g_records.push_back({newMode, oldMode, type});
}

namespace {

// Every input and output goes through this global. Anything SetUp does not reset carries from one
// loop case to the next and from test to test, which is why the loops re-establish a starting mode
// and tests reset the flags they set.
auto& G = GlobalVariable;

class WorkModes : public ::testing::Test {
  protected:
    // These values set up the worked numbers below. Soft limits 0 and 91 leave elevation targets
    // of 1..90 once the one-degree margins apply. Azimuth limits 5..355 leave the sun's 160
    // unclamped. Measured angles 30 and 150 are what stop and the fixed modes leave as targets.
    // UpStartTime and LowStopTime of 1 make each wind timer 100 passes.
    void SetUp() override {
        auto& c = G.ConfigPara;
        c.ESoftLimitAngle = 0.0f;
        c.WSoftLimitAngle = 91.0f;
        c.StartAzimuthSoftLimitAngle = 5;
        c.EndAzimuthSoftLimitAngle = 355;
        c.BackAngle = 90;
        c.UpWindSpeed = 12;
        c.UpStartTime = 1;
        c.LowWindSpeed = 8;
        c.LowStopTime = 1;
        c.EWTracingAccuracy = 0.2f;
        c.CleaningDockAngle = 45;
        c.CleaningDockAzimuthAngle = 90;
        G.Motor[0].ActualAngle = 30.0f;
        G.Motor[1].ActualAngle = 150.0f;
        G.AstronomyPara.Heliostat_ElevationAngle = 40.0f;
        G.AstronomyPara.Heliostat_AzimuthAngle = 160.0f;
        WorkModeInit();
        g_records.clear();
    }
    // The rain sweep keeps its step and pause from one pass to the next, and only its own
    // handler puts them back at rest, when it runs under another automatic mode. A case that
    // leaves the sweep selected leaves it so, and the next case starts from rest.
    void TearDown() override {
        if (WorkModeCurrentAutoHandler() != &AutoRainMode) return;
        SetMode(AUTO_TRACKER_MODE);
        Pass(3);
    }

    // The current SystemStatus is passed on every call, so a test that sets it to 2 makes every
    // later pass see that status until it is reset.
    static void Pass(int n = 1) {
        for (int i = 0; i < n; ++i) WorkModeMg(G.WorkMode.SystemStatus);
    }
    // This only writes the requested code. The manager acts on it during later passes.
    static void SetMode(uint32_t code) { G.WorkMode.WorkMode = code; }
    static uint32_t Mode() { return G.WorkMode.WorkMode; }
    static int En0() { return G.Motor[0].MotorEnable; }
    static int En1() { return G.Motor[1].MotorEnable; }
    // Enters a mode from stop and runs until its handler has run once.
    static void Enter(uint32_t code) {
        // Three passes match entry from stop: the first selects the group, the second selects the
        // handler, and the third runs the handler.
        // FirstEntryToTrackingTakesThreePassesWithTwoRecords shows this step by step.
        SetMode(code);
        Pass(3);
    }
    // Returns a copy, so an expectation compares a snapshot even if later passes add records.
    static std::vector<ModeRecord> Records() { return g_records; }
    // Builds the record expected for a switch into `code`. Every switch record these tests expect
    // has old mode 0 and type LOG_WORK_MODE_SW.
    static ModeRecord Sw(int32_t code) { return {code, 0, LOG_WORK_MODE_SW}; }
};

// ---------------------------------------------------------------------------------------------
// Dispatch

TEST_F(WorkModes, FirstEntryToTrackingTakesThreePassesWithTwoRecords) {
    // From stop, each pass does one step. Pass one selects the automatic group and writes the
    // first 0x20 record. Pass two selects the tracking handler and writes the second 0x20 record.
    // Only pass three enables the axes. The sun's 40 and 160 lie inside the limits, so the targets
    // match them exactly, and the handler adds no third record.
    SetMode(AUTO_TRACKER_MODE);
    Pass();
    EXPECT_EQ(WorkModeCurrentGroupHandler(), &AutoMode);
    EXPECT_EQ(Records(), std::vector<ModeRecord>{Sw(0x20)});
    EXPECT_EQ(En0() + En1(), 0);
    Pass();
    EXPECT_EQ(WorkModeCurrentAutoHandler(), &AutoTrackMode);
    EXPECT_EQ(Records(), (std::vector<ModeRecord>{Sw(0x20), Sw(0x20)}));
    EXPECT_EQ(En0() + En1(), 0);
    Pass();
    EXPECT_EQ(En0(), 1);
    EXPECT_EQ(En1(), 1);
    EXPECT_EQ(G.WorkMode.Target, 40.0f);
    EXPECT_EQ(G.WorkMode.Target2, 160.0f);
    EXPECT_EQ(Records().size(), 2u);
}

TEST_F(WorkModes, ReturningToTrackingSkipsTheSubModeDispatch) {
    // The automatic group keeps its last handler while another group runs. Coming back therefore
    // writes only the group's record, and tracking runs on the third pass without a new sub-mode
    // selection.
    Enter(AUTO_TRACKER_MODE);
    SetMode(MANUAL_MODE);
    // Leaving tracking also takes three passes: tracking hands back, IdelMode selects the manual
    // group, and the manual handler runs.
    Pass(3);
    g_records.clear();
    SetMode(AUTO_TRACKER_MODE);
    Pass();  // ManualMode hands back
    Pass();  // IdelMode selects the automatic group
    EXPECT_EQ(Records(), std::vector<ModeRecord>{Sw(0x20)});
    EXPECT_EQ(En0() + En1(), 0);
    Pass();  // the old tracking handler runs directly
    EXPECT_EQ(En0() + En1(), 2);
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(WorkModes, ManualEastWhileTrackingStopsBothAxesThenDrivesAxis1) {
    // Leaving tracking goes through IdelMode, which disables both axes first. The manual group's
    // record appears on the second pass. The east code then drives only axis 1, to the fixed
    // bearing 90, while axis 0's target is set to its measured 30.
    Enter(AUTO_TRACKER_MODE);
    g_records.clear();
    SetMode(MANUAL_EAST_MODE);
    Pass();
    EXPECT_EQ(WorkModeCurrentGroupHandler(), &IdelMode);
    EXPECT_EQ(En0() + En1(), 0);
    Pass();
    EXPECT_EQ(WorkModeCurrentGroupHandler(), &ManualMode);
    EXPECT_EQ(Records(), std::vector<ModeRecord>{Sw(0x10)});
    EXPECT_EQ(En0() + En1(), 0);
    Pass();
    EXPECT_EQ(En0(), 0);
    EXPECT_EQ(En1(), 1);
    EXPECT_EQ(G.WorkMode.Target2, 90.0f);
    EXPECT_EQ(G.WorkMode.Target, 30.0f);  // axis 0 holds
}

// One entry per requested code, with the number of passes after which Mode() must read STOP_MODE.
struct StopCase {
    uint32_t code;
    int passes_to_stop;  // from stop mode
};

TEST_F(WorkModes, CodesWithoutAHandlerBecomeStopWithoutRecords) {
    // 0x35 has no group; the others sit in a group but have no handler of their own.
    const StopCase cases[] = {{0x35, 1}, {0xA0, 1}, {0x26, 1}, {0x2F, 1}, {0x41, 1},
                              {0x6F, 1}, {0x71, 1}, {0x81, 1}, {0x9F, 1}, {0xFF, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        g_records.clear();
        // 33 differs from SetUp's 30, so the target check proves this case's stop pass copied the
        // measured angle and did not simply keep an old value.
        G.Motor[0].ActualAngle = 33.0f;
        SetMode(c.code);
        Pass(c.passes_to_stop);
        EXPECT_EQ(Mode(), uint32_t{STOP_MODE});
        Pass(20);  // and it stays there: no back-and-forth between group and dispatcher
        EXPECT_EQ(Mode(), uint32_t{STOP_MODE});
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(WorkModeCurrentGroupHandler(), &IdelMode);
        EXPECT_EQ(G.WorkMode.Target, 33.0f);  // stop: axis-0 target follows the measured angle
        EXPECT_EQ(En0() + En1(), 0);
    }
}

TEST_F(WorkModes, StrayAutomaticCodeWhileTrackingEndsInStop) {
    // A code in the automatic group with no handler of its own, requested while tracking, also
    // ends in stop and writes no record. The same code gives the same result from stop in the test
    // above.
    Enter(AUTO_TRACKER_MODE);
    g_records.clear();
    SetMode(0x26);
    Pass(3);  // tracking hands back, sub-dispatcher finds nothing, IdelMode stops
    EXPECT_EQ(Mode(), uint32_t{STOP_MODE});
    Pass(20);
    EXPECT_EQ(Mode(), uint32_t{STOP_MODE});
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(En0() + En1(), 0);
}

TEST_F(WorkModes, LinkLossDrivesAxis0ToBackAngleEvenInStop) {
    // While nocom is 1, axis 0 alone is enabled and driven to BackAngle, even with stop selected.
    // As soon as nocom clears, the next stop pass disables it and sets the target back to the
    // measured 30.
    G.ConfigPara.BackAngle = 75;
    G.VarFlag.nocom = 1;
    Pass();
    EXPECT_EQ(En0(), 1);
    EXPECT_EQ(En1(), 0);
    EXPECT_EQ(G.WorkMode.Target, 75.0f);
    G.VarFlag.nocom = 0;
    Pass();
    EXPECT_EQ(En0(), 0);
    EXPECT_EQ(G.WorkMode.Target, 30.0f);
}

TEST_F(WorkModes, LinkLossOverridesTrackingOnAxis0Only) {
    // The override replaces only axis 0's target, here 70 in place of the sun's 40. Axis 1 keeps
    // tracking at 160, and both stay enabled.
    Enter(AUTO_TRACKER_MODE);
    G.ConfigPara.BackAngle = 70;
    G.VarFlag.nocom = 1;
    Pass();
    EXPECT_EQ(G.WorkMode.Target, 70.0f);
    EXPECT_EQ(G.WorkMode.Target2, 160.0f);
    EXPECT_EQ(En0() + En1(), 2);
}

// want_target is axis 0's target after 20 passes with the link lost. want_en0 is axis 0's enable
// at that time.
struct LinkLossCase {
    const char* what;
    uint32_t code;
    float want_target;  // with the link lost
    int want_en0;
};

TEST_F(WorkModes, LinkLossLeavesTheHazardPositionsAndOverridesTheRest) {
    // Hail (0), emergency avoidance (90) and wind (90) keep their own positions when the link is
    // lost. Every other mode, stop included, gets BackAngle. BackAngle is set to 70 so that it
    // differs from both hazard positions.
    const LinkLossCase cases[] = {
        {"hail stow", HAIL_MODE, 0.0f, 1},
        {"emergency avoidance", EMERGENCY_AVOID_MODE, 90.0f, 1},
        {"wind stow", AUTO_WIND_MODE, 90.0f, 1},
        {"tracking", AUTO_TRACKER_MODE, 70.0f, 1},
        {"snow", AUTO_SNOW_MODE, 70.0f, 1},
        {"flood", AUTO_FLOOD_MODE, 70.0f, 1},
        {"maintenance", MAINTENANCE_MODE, 70.0f, 1},
        {"cleaning", CLEAN_MODE, 70.0f, 1},
        {"manual, both axes stopped", MANUAL_MODE, 70.0f, 1},
        {"remote targets", AUTO_AI_MODE, 70.0f, 1},
        {"stop", STOP_MODE, 70.0f, 1},
    };
    G.ConfigPara.BackAngle = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from stop with the link up, so the previous case's mode and override
        // cannot leak into this one.
        G.VarFlag.nocom = 0;
        SetMode(STOP_MODE);
        Pass(3);
        // The wind mode is held by the last wind speed the master reported.
        G.Weather.RemoteWindSpeed = c.code == AUTO_WIND_MODE ? 20 : 0;
        SetMode(c.code);
        // Four passes: three to enter and one for the handler to run with the link up.
        Pass(4);
        // The link drops only after the mode is running. Twenty passes then show that the result
        // lasts and that the mode code itself is never changed.
        G.VarFlag.nocom = 1;
        Pass(20);
        EXPECT_EQ(Mode(), c.code);
        EXPECT_EQ(G.WorkMode.Target, c.want_target);
        EXPECT_EQ(En0(), c.want_en0);
    }
    // SetUp does not reset these two fields, so they are restored here for the tests that follow.
    G.Weather.RemoteWindSpeed = 0;
    G.VarFlag.nocom = 0;
}

TEST_F(WorkModes, FirmwareUpdateHoldsBothAxesAndSkipsEverything) {
    // Status 2 keeps both axes off and stops everything else. No group is chosen, no record is
    // written, and not even the link-loss override touches the target of 12. Once the status
    // returns to 0, the normal three-pass entry to tracking follows.
    G.WorkMode.SystemStatus = 2;
    G.VarFlag.nocom = 1;
    SetMode(AUTO_TRACKER_MODE);
    G.WorkMode.Target = 12.0f;
    Pass(10);
    EXPECT_EQ(En0() + En1(), 0);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(G.WorkMode.Target, 12.0f);  // no handler, no link-loss override
    EXPECT_EQ(WorkModeCurrentGroupHandler(), &IdelMode);
    G.WorkMode.SystemStatus = 0;
    G.VarFlag.nocom = 0;
    Pass(3);
    EXPECT_EQ(En0() + En1(), 2);
}

TEST_F(WorkModes, ClockFaultsStopAutomaticModesWithoutLeavingThem) {
    // TimeLost and RTCError each disable both axes, yet the group stays AutoMode and the code
    // stays tracking. One pass after both clear, both axes run again, because the handler is still
    // selected.
    Enter(AUTO_TRACKER_MODE);
    G.WarningAndFault.TimeLost = 1;
    Pass(5);
    EXPECT_EQ(En0() + En1(), 0);
    EXPECT_EQ(WorkModeCurrentGroupHandler(), &AutoMode);
    G.WarningAndFault.TimeLost = 0;
    G.WarningAndFault.RTCError = 1;
    Pass();
    EXPECT_EQ(En0() + En1(), 0);
    G.WarningAndFault.RTCError = 0;
    Pass();
    EXPECT_EQ(En0() + En1(), 2);
    EXPECT_EQ(Mode(), uint32_t{AUTO_TRACKER_MODE});
}

TEST_F(WorkModes, RainResumesAfterManualWithoutANewSubModeRecord) {
    // Starting at 60 puts the sweep at its start, so the next pass steps it to 70. After the
    // detour through manual, only the group's record appears, the rain handler is still selected,
    // and the target is still 70: the sweep's step survived.
    G.Motor[0].ActualAngle = 60.0f;
    Enter(AUTO_RAIN_MODE);  // reaches 60: first step up is next
    Pass();
    EXPECT_EQ(G.WorkMode.Target, 70.0f);
    SetMode(MANUAL_MODE);
    Pass(3);
    g_records.clear();
    SetMode(AUTO_RAIN_MODE);
    Pass(3);
    EXPECT_EQ(Records(), std::vector<ModeRecord>{Sw(0x20)});  // the group only
    EXPECT_EQ(WorkModeCurrentAutoHandler(), &AutoRainMode);
    EXPECT_EQ(G.WorkMode.Target, 70.0f);  // the sweep continued where it was
    EXPECT_EQ(En0(), 1);
}

// ---------------------------------------------------------------------------------------------
// Wind and battery checks

TEST_F(WorkModes, WindEntersAfterExactly100PassesAtOrAboveTheThreshold) {
    // With UpWindSpeed 12 and UpStartTime 1, wind is entered on the 100th consecutive pass at 12
    // or more. After the reset, 99 passes are not enough and the 100th switches. In wind, axis 0
    // goes to 90 and axis 1 is disabled, with its target at the measured 150.
    Enter(AUTO_TRACKER_MODE);
    G.Weather.RemoteWindSpeed = 12;
    Pass(99);
    EXPECT_EQ(Mode(), uint32_t{AUTO_TRACKER_MODE});
    G.Weather.RemoteWindSpeed = 11;  // one calm pass resets the count
    Pass();
    G.Weather.RemoteWindSpeed = 12;
    Pass(99);
    EXPECT_EQ(Mode(), uint32_t{AUTO_TRACKER_MODE});
    Pass();
    EXPECT_EQ(Mode(), uint32_t{AUTO_WIND_MODE});
    g_records.clear();
    Pass(2);  // the sub-mode dispatcher selects wind, then wind runs
    EXPECT_EQ(Records(), std::vector<ModeRecord>{Sw(0x24)});
    EXPECT_EQ(G.WorkMode.Target, 90.0f);
    EXPECT_EQ(En0(), 1);
    EXPECT_EQ(En1(), 0);
    EXPECT_EQ(G.WorkMode.Target2, 150.0f);
}

TEST_F(WorkModes, WindEndsInTrackingAfter100CalmPassesWhateverItInterrupted) {
    // Wind is left after 100 consecutive passes at or below LowWindSpeed 8, and always into
    // tracking, even though snow was the mode it interrupted. A single pass at 9 restarts the
    // count, so 50 passes before it do not count toward the 100.
    Enter(AUTO_SNOW_MODE);
    G.Weather.RemoteWindSpeed = 30;
    Pass(100);
    ASSERT_EQ(Mode(), uint32_t{AUTO_WIND_MODE});
    Pass(5);
    G.Weather.RemoteWindSpeed = 8;
    Pass(50);
    G.Weather.RemoteWindSpeed = 9;  // above the exit threshold: calm count starts again
    Pass();
    G.Weather.RemoteWindSpeed = 8;
    Pass(99);
    EXPECT_EQ(Mode(), uint32_t{AUTO_WIND_MODE});
    Pass();
    EXPECT_EQ(Mode(), uint32_t{AUTO_TRACKER_MODE});
    // Two passes: the sub-mode dispatcher selects tracking, then tracking enables both axes.
    Pass(2);
    EXPECT_EQ(WorkModeCurrentAutoHandler(), &AutoTrackMode);
    EXPECT_EQ(En0() + En1(), 2);
}

TEST_F(WorkModes, WindTimersFollowTheConfiguredTimes) {
    // The timer counts 100 passes per unit, which with 10 ms passes makes it seconds.
    G.ConfigPara.UpStartTime = 3;  // 300 passes
    Enter(AUTO_TRACKER_MODE);
    G.Weather.RemoteWindSpeed = 12;
    Pass(299);
    EXPECT_EQ(Mode(), uint32_t{AUTO_TRACKER_MODE});
    Pass();
    EXPECT_EQ(Mode(), uint32_t{AUTO_WIND_MODE});
}

TEST_F(WorkModes, WindChecksDoNotRunOutsideTheAutomaticGroup) {
    // Maintenance is outside the automatic group, so 500 passes at a wind speed of 50 never start
    // the wind count.
    Enter(MAINTENANCE_MODE);
    G.Weather.RemoteWindSpeed = 50;
    Pass(500);
    EXPECT_EQ(Mode(), uint32_t{MAINTENANCE_MODE});
}

TEST_F(WorkModes, BatteryLowEntersAndLeavesButNeverDuringWind) {
    // Unlike wind, the battery mode is entered on the first pass with BatSOCLow set and left on
    // the first pass without it. Its handler runs axis 0 only.
    Enter(AUTO_TRACKER_MODE);
    G.WarningAndFault.BatSOCLow = 1;
    Pass();
    EXPECT_EQ(Mode(), uint32_t{AUTO_BATSOCLOW_MODE});
    Pass(2);
    EXPECT_EQ(WorkModeCurrentAutoHandler(), &AutoBatSOCLowMode);
    EXPECT_EQ(En0(), 1);
    EXPECT_EQ(En1(), 0);
    G.WarningAndFault.BatSOCLow = 0;
    Pass();
    EXPECT_EQ(Mode(), uint32_t{AUTO_TRACKER_MODE});

    // Wind takes precedence: with both, the controller goes to and stays in the wind mode.
    G.Weather.RemoteWindSpeed = 20;
    G.WarningAndFault.BatSOCLow = 1;
    Pass();
    EXPECT_EQ(Mode(), uint32_t{AUTO_BATSOCLOW_MODE});
    // The wind count ran on through the battery mode. One pass plus 99 more makes 100 at 20, so
    // wind takes over, and it stays there for 50 more passes although BatSOCLow is still 1.
    Pass(99);
    EXPECT_EQ(Mode(), uint32_t{AUTO_WIND_MODE});
    Pass(50);
    EXPECT_EQ(Mode(), uint32_t{AUTO_WIND_MODE});
}

// ---------------------------------------------------------------------------------------------
// Tracking limits

struct TrackCase {
    // Sun elevation and azimuth, elevation soft limits, azimuth limits, and the two targets
    // tracking must produce.
    float el, az;
    float esl, wsl;
    uint16_t start, end;
    float want_target, want_target2;
};

TEST_F(WorkModes, TrackingClampsTheSunTargetsToTheSoftLimits) {
    // Elevation is clamped to [E+1, W-1] and azimuth to [start, end] with no margin. Worked cases:
    // 95 with W 91 gives 90; 0.5 with E 0 gives 1; 358 gives 355; -0.15 gives 5, not a wrapped
    // 359.85; 30 with E 35 gives 36; 70 with W 60 gives 59; azimuth 100 with start 120 gives 120.
    const TrackCase cases[] = {
        {95.0f, 180.0f, 0.0f, 91.0f, 5, 355, 90.0f, 180.0f},
        {90.0f, 180.0f, 0.0f, 91.0f, 5, 355, 90.0f, 180.0f},  // at W-1 exactly
        {0.5f, 180.0f, 0.0f, 91.0f, 5, 355, 1.0f, 180.0f},
        {1.0f, 180.0f, 0.0f, 91.0f, 5, 355, 1.0f, 180.0f},
        {45.0f, 358.0f, 0.0f, 91.0f, 5, 355, 45.0f, 355.0f},
        {45.0f, 3.0f, 0.0f, 91.0f, 5, 355, 45.0f, 5.0f},
        {45.0f, -0.15f, 0.0f, 91.0f, 5, 355, 45.0f, 5.0f},
        {45.0f, 355.0f, 0.0f, 91.0f, 5, 355, 45.0f, 355.0f},
        {30.0f, 100.0f, 35.0f, 80.0f, 120, 240, 36.0f, 120.0f},
        {70.0f, 250.0f, 35.0f, 60.0f, 120, 240, 59.0f, 240.0f},
    };
    // Entered once only: tracking stays selected and reads the limits afresh on every pass, so
    // each case needs just one pass.
    Enter(AUTO_TRACKER_MODE);
    for (const auto& c : cases) {
        G.AstronomyPara.Heliostat_ElevationAngle = c.el;
        G.AstronomyPara.Heliostat_AzimuthAngle = c.az;
        G.ConfigPara.ESoftLimitAngle = c.esl;
        G.ConfigPara.WSoftLimitAngle = c.wsl;
        G.ConfigPara.StartAzimuthSoftLimitAngle = c.start;
        G.ConfigPara.EndAzimuthSoftLimitAngle = c.end;
        Pass();
        EXPECT_EQ(G.WorkMode.Target, c.want_target) << "el " << c.el;
        EXPECT_EQ(G.WorkMode.Target2, c.want_target2) << "az " << c.az;
        // Tracking sets NeedLeadAngle to 1. The fixed positions and manual modes below leave it at
        // 0 (flood sets 1).
        EXPECT_EQ(G.Motor[0].NeedLeadAngle, 1);
        EXPECT_EQ(En0() + En1(), 2);
    }
}

TEST_F(WorkModes, TrackingPassesANotANumberTargetThrough) {
    // NaN inputs come out as NaN targets, and the handler still runs.
    Enter(AUTO_TRACKER_MODE);
    G.AstronomyPara.Heliostat_ElevationAngle = NAN;
    G.AstronomyPara.Heliostat_AzimuthAngle = NAN;
    Pass();
    EXPECT_TRUE(std::isnan(G.WorkMode.Target));
    EXPECT_TRUE(std::isnan(G.WorkMode.Target2));
}

// ---------------------------------------------------------------------------------------------
// Rain sweep

// The mirror reaches every target of the sweep at once: the targets it is sent to, in order,
// while axis 0 is enabled, over `passes` passes.
std::vector<float> RainTargets(int passes, size_t at_most) {
    // Because `last` starts as NaN, the first enabled pass always records its target, since NaN
    // compares unequal to every value. Disabled passes record nothing, and the scan ends early
    // once `at_most` targets have been seen.
    std::vector<float> visited;
    float last = NAN;
    for (int i = 0; i < passes && visited.size() < at_most; ++i) {
        if (G.Motor[0].MotorEnable) {
            if (G.WorkMode.Target != last) visited.push_back(G.WorkMode.Target);
            last = G.WorkMode.Target;
            // Setting the measured angle to the target is what lets the handler see that the
            // target was reached.
            G.Motor[0].ActualAngle = G.WorkMode.Target;
        }
        WorkModeMg(G.WorkMode.SystemStatus);
    }
    return visited;
}

TEST_F(WorkModes, RainSweepsInTenDegreeStepsWithTwoMinutePauses) {
    // Each 10-degree step is followed by a pause of about two minutes: 12001 passes of 10 ms.
    // Entry from 45 first sends the mirror to the start at 60. From there the sweep goes up to
    // 120, turns, runs down to 60 and climbs again. Axis 1 stays off the whole time, with its
    // target at the measured 150.
    G.ConfigPara.WSoftLimitAngle = 150.0f;  // limits that leave the whole sweep
    G.Motor[0].ActualAngle = 45.0f;
    Enter(AUTO_RAIN_MODE);
    ASSERT_EQ(G.WorkMode.Target, 60.0f);
    ASSERT_EQ(En0(), 1);

    // The mirror reaches every target at once; record each new target reached and how many
    // passes the axis then stays disabled.
    std::vector<float> visited;
    std::vector<int> pauses;
    float last = G.WorkMode.Target;
    int disabled_run = 0;
    // 15 × 12100 passes give enough room for 14 steps with their pauses, and the loop stops as
    // soon as 14 targets have been seen.
    for (int i = 0; i < 15 * 12100 && visited.size() < 14; ++i) {
        if (En0()) {
            // `disabled_run` counts the passes axis 0 stays off between two enabled passes. Each
            // finished run is one pause.
            if (disabled_run > 0) pauses.push_back(disabled_run);
            disabled_run = 0;
            if (G.WorkMode.Target != last) visited.push_back(G.WorkMode.Target);
            last = G.WorkMode.Target;
            G.Motor[0].ActualAngle = G.WorkMode.Target;
        } else {
            ++disabled_run;
        }
        EXPECT_EQ(En1(), 0);
        EXPECT_EQ(G.WorkMode.Target2, 150.0f);
        Pass();
    }
    const std::vector<float> want = {70, 80, 90, 100, 110, 120, 110, 100, 90, 80, 70, 60, 70, 80};
    EXPECT_EQ(visited, want);
    // After reaching 60 the first step follows at once; every later step pauses 12001 passes
    // (plus the pass that reaches it), except at the turns, where the step that overshoots
    // the end turns the direction in one extra pass.
    ASSERT_GE(pauses.size(), 13u);
    EXPECT_EQ(pauses[0], 1);  // reaching 60
    for (size_t i = 1; i < pauses.size(); ++i) {
        // Pauses 6 and 12 follow arrival at the turning points 120 and 60.
        const bool turn = (i == 6 || i == 12);
        EXPECT_EQ(pauses[i], turn ? 12003 : 12002) << "pause " << i;
    }
}

struct RainLimitsCase {
    // Elevation soft limits, and the targets expected from entry onward.
    float esl, wsl;
    std::vector<float> want;  // the targets from entry on
};

TEST_F(WorkModes, RainTurnsOneDegreeInsideTheSoftLimits) {
    // The sweep covers 60..120, cut back to [E+1, W-1]. A step past a cut end lands on the end
    // itself and then turns: with E 65 and W 85 the targets are 66, 70, 80, 84, 80. When the cut
    // leaves only one position, the mirror is held there, as with 49, 60 or 131.
    const RainLimitsCase cases[] = {
        {0.0f, 91.0f, {60, 70, 80, 90, 80, 70, 60, 70, 80, 90}},  // the defaults
        {0.0f, 96.0f, {60, 70, 80, 90, 95, 90, 80, 70, 60, 70}},
        {0.0f, 121.0f, {60, 70, 80, 90, 100, 110, 120, 110, 100, 90}},
        {65.0f, 150.0f, {66, 70, 80, 90, 100, 110, 120, 110, 100, 90, 80, 70, 66, 70}},
        {75.0f, 150.0f, {76, 80, 90, 100, 110, 120, 110, 100, 90, 80, 76, 80}},
        {65.0f, 85.0f, {66, 70, 80, 84, 80, 70, 66, 70, 80, 84}},
        {0.0f, 50.0f, {49}},  // no room for the sweep: held at the nearer end
        {0.0f, 61.0f, {60}},  // one position only
        {130.0f, 180.0f, {131}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limits " << c.esl << ".." << c.wsl);
        SetMode(AUTO_TRACKER_MODE);  // the sweep starts afresh after another automatic mode
        Pass(3);
        G.ConfigPara.ESoftLimitAngle = c.esl;
        G.ConfigPara.WSoftLimitAngle = c.wsl;
        // 30 lies below every range in the table, so the first target is always the low start of
        // that case's sweep or its held position.
        G.Motor[0].ActualAngle = 30.0f;
        SetMode(AUTO_RAIN_MODE);
        Pass(2);
        // A sweep goes on for ever; a held position must show nothing else for a while.
        const bool held = c.want.size() == 1;
        const std::vector<float> got =
            RainTargets(held ? 3 * 12010 : 30 * 12010, c.want.size() + (held ? 1 : 0));
        EXPECT_EQ(got, c.want);
        // Never beyond a limit less its margin, whatever the pass.
        for (float t : got) {
            EXPECT_LE(t, c.wsl - 1.0f);
            EXPECT_GE(t, c.esl + 1.0f);
        }
    }
}

TEST_F(WorkModes, RainStaysInsideLimitsWrittenDuringTheSweep) {
    // The limits change every 20000 passes, which falls in the middle of pauses and moves. fmin
    // lets the lower bound give way to W-1 whenever the limits leave no room between the margins.
    struct Limits {
        float esl, wsl;
    } limits[] = {{0, 91}, {0, 75}, {70, 91}, {0, 61}, {0, 150}, {65, 85}, {0, 50}, {0, 91}};
    G.Motor[0].ActualAngle = 60.0f;
    Enter(AUTO_RAIN_MODE);
    int moved = 0;
    for (int i = 0; i < 8 * 20000; ++i) {
        const Limits& l = limits[i / 20000];
        G.ConfigPara.ESoftLimitAngle = l.esl;
        G.ConfigPara.WSoftLimitAngle = l.wsl;
        Pass();
        // Targets on disabled passes are not driven, so only enabled passes are checked.
        if (En0() == 0) continue;
        // The mirror follows in steps of a degree, so it is caught mid-way as well.
        const float t = G.WorkMode.Target;
        ASSERT_LE(t, l.wsl - 1.0f) << "pass " << i;
        ASSERT_GE(t, std::fmin(l.esl + 1.0f, l.wsl - 1.0f)) << "pass " << i;
        float& a = G.Motor[0].ActualAngle;
        // The mirror moves one degree per pass and snaps to the target once within a degree. This
        // makes it arrive only gradually, so limit changes catch it between positions.
        if (std::fabs(t - a) >= 1.0f) {
            a += t > a ? 1.0f : -1.0f;
            ++moved;
        } else {
            a = t;
        }
    }
    // More than 100 moving passes show the sweep really travelled while the limits changed.
    EXPECT_GT(moved, 100);
}

TEST_F(WorkModes, RainEnteredNearSixtyStartsStepping) {
    // 60.1 lies within 60 ± 0.2, so the first handler pass counts as arrival and leaves axis 0
    // off. The next pass starts the first step to 70, without a lead angle.
    G.Motor[0].ActualAngle = 60.1f;
    SetMode(AUTO_RAIN_MODE);
    Pass(3);  // rain handler's first pass: within 60 +- 0.2
    EXPECT_EQ(En0(), 0);
    Pass();
    EXPECT_EQ(G.WorkMode.Target, 70.0f);
    EXPECT_EQ(En0(), 1);
    EXPECT_EQ(G.Motor[0].NeedLeadAngle, 0);
}

TEST_F(WorkModes, LeavingRainRestartsTheSweepFromSixty) {
    // Tracking resets the sweep. Re-entering with the mirror at 80 sends it back to 60, not on to
    // 80 or 90.
    G.Motor[0].ActualAngle = 60.0f;
    Enter(AUTO_RAIN_MODE);
    Pass();
    ASSERT_EQ(G.WorkMode.Target, 70.0f);
    SetMode(AUTO_TRACKER_MODE);
    Pass(3);
    SetMode(AUTO_RAIN_MODE);
    G.Motor[0].ActualAngle = 80.0f;
    Pass(3);
    EXPECT_EQ(G.WorkMode.Target, 60.0f);
    EXPECT_EQ(En0(), 1);
}

// ---------------------------------------------------------------------------------------------
// Fixed-position modes

struct PositionCase {
    // Expected axis 0 target, both enables and axis 0's NeedLeadAngle for one mode.
    const char* what;
    uint32_t code;
    float want_target;
    int en0, en1;
    int lead0;
};

TEST_F(WorkModes, ProtectiveAndServicePositions) {
    // Every fixed mode leaves axis 1 off, with its target at the measured 150. Flood with an
    // astronomical target of 0 goes to its floor of 61. Snow with the mirror at 30, below
    // vertical, goes to E+2 = 2.
    const PositionCase cases[] = {
        {"wind", AUTO_WIND_MODE, 90.0f, 1, 0, 0},
        {"flood (no tube target)", AUTO_FLOOD_MODE, 61.0f, 1, 0, 1},
        {"hail", HAIL_MODE, 0.0f, 1, 0, 0},
        {"emergency", EMERGENCY_AVOID_MODE, 90.0f, 1, 0, 0},
        {"maintenance", MAINTENANCE_MODE, 90.0f, 1, 0, 0},
        {"snow, below vertical", AUTO_SNOW_MODE, 2.0f, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetMode(STOP_MODE);
        Pass(3);
        // 7 and 30 are sentinels: each mode must overwrite both itself.
        G.Motor[0].NeedLeadAngle = 7;
        G.WorkMode.Target = 30.0f;  // what the previous mode left
        Enter(c.code);
        Pass();
        EXPECT_EQ(G.WorkMode.Target, c.want_target);
        EXPECT_EQ(G.WorkMode.Target2, 150.0f);
        EXPECT_EQ(En0(), c.en0);
        EXPECT_EQ(En1(), c.en1);
        EXPECT_EQ(G.Motor[0].NeedLeadAngle, c.lead0);
    }
}

TEST_F(WorkModes, SnowTipsToTheEndOnTheMirrorsSide) {
    // The mirror tips to E+2 = 5 at or below 90.1 and to W-2 = 118 from 90.2 up.
    G.ConfigPara.ESoftLimitAngle = 3.0f;
    G.ConfigPara.WSoftLimitAngle = 120.0f;
    G.Motor[0].ActualAngle = 90.1f;  // 0.1 past vertical is not yet "beyond"
    Enter(AUTO_SNOW_MODE);
    EXPECT_EQ(G.WorkMode.Target, 5.0f);
    G.Motor[0].ActualAngle = 90.2f;
    Pass();
    EXPECT_EQ(G.WorkMode.Target, 118.0f);
}

struct FloodCase {
    // Astronomical target, elevation soft limits, and the expected axis 0 target.
    float t, esl, wsl, want;
};

TEST_F(WorkModes, FloodKeepsAxis0Between61And119) {
    // The target lies within both [61, 119] and [E+1, W-1]. Worked cases: 60 with E 65 gives 66;
    // 60.5 is kept; 120 gives 119; 130 with W 91 gives 90, because W-1 is tighter than 119; 130
    // with W 120 gives 119.
    const FloodCase cases[] = {
        {0.0f, 0.0f, 91.0f, 61.0f},     {60.0f, 0.0f, 91.0f, 61.0f},
        {60.0f, 65.0f, 150.0f, 66.0f},  {60.5f, 0.0f, 91.0f, 60.5f},
        {100.0f, 0.0f, 150.0f, 100.0f}, {120.0f, 0.0f, 150.0f, 119.0f},
        {130.0f, 0.0f, 91.0f, 90.0f},   {130.0f, 0.0f, 120.0f, 119.0f},
    };
    Enter(AUTO_FLOOD_MODE);
    for (const auto& c : cases) {
        G.AstronomyPara.AstronomicalTargetAngle = c.t;
        G.ConfigPara.ESoftLimitAngle = c.esl;
        G.ConfigPara.WSoftLimitAngle = c.wsl;
        Pass();
        EXPECT_EQ(G.WorkMode.Target, c.want) << "t " << c.t << " E " << c.esl << " W " << c.wsl;
    }
}

TEST_F(WorkModes, BatteryLowDocksOnlyWhenAllowed) {
    // BatSOCLow stays set so the mode is not left. Without the dock permission the handler leaves
    // the 33 written here untouched. Once permission is granted, axis 0 goes to BackAngle 80 on
    // the next pass.
    G.WarningAndFault.BatSOCLow = 1;
    G.ConfigPara.BackAngle = 80;
    Enter(AUTO_BATSOCLOW_MODE);
    G.WorkMode.Target = 33.0f;
    Pass();
    EXPECT_EQ(G.WorkMode.Target, 33.0f);
    G.SpecialCheck.BatSocLowAllowMotorRunToNightDockFlag = 1;
    Pass();
    EXPECT_EQ(G.WorkMode.Target, 80.0f);
    EXPECT_EQ(En0(), 1);
}

// ---------------------------------------------------------------------------------------------
// Remote targets

struct RemoteCase {
    // Flag and value for each axis as the master writes them, followed by the expected targets and
    // enables.
    const char* what;
    int pitch_flag;
    float pitch;
    int az_flag;
    float az;
    float want_target, want_target2;
    int want_en0, want_en1;
};

TEST_F(WorkModes, RemoteTargetsTakenOncePerWriteWithinTheLimits) {
    // A set flag marks a new value. Pitch is taken within [E+1, W-1] = [1, 90] and azimuth within
    // [start+1, end-1] = [6, 354], and both flags are cleared whatever happened. A pitch out of
    // range sets the target to the measured 30 with axis 0 off. An azimuth out of range writes
    // nothing, so the -1 sentinel remains.
    const RemoteCase cases[] = {
        {"both in range", 1, 45.0f, 1, 200.0f, 45.0f, 200.0f, 1, 1},
        {"azimuth below start+1 ignored", 0, 0.0f, 1, 4.5f, -1.0f, -1.0f, 0, 0},
        {"azimuth at start+1 taken", 0, 0.0f, 1, 6.0f, -1.0f, 6.0f, 0, 1},
        {"azimuth above end-1 ignored", 0, 0.0f, 1, 354.5f, -1.0f, -1.0f, 0, 0},
        {"elevation below E+1 holds axis 0", 1, 0.5f, 0, 0.0f, 30.0f, -1.0f, 0, 0},
        {"elevation above W-1 holds axis 0", 1, 90.5f, 0, 0.0f, 30.0f, -1.0f, 0, 0},
        {"elevation at W-1 taken", 1, 90.0f, 0, 0.0f, 90.0f, -1.0f, 1, 0},
        {"no flags, nothing taken", 0, 45.0f, 0, 200.0f, -1.0f, -1.0f, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from stop, so no enable from the previous case carries into the next.
        SetMode(STOP_MODE);
        Pass(3);
        Enter(AUTO_AI_MODE);
        G.WorkMode.Target = -1.0f;
        G.WorkMode.Target2 = -1.0f;
        G.AIPara.AIRemoteAngle = c.pitch;
        G.AIPara.AIRemoteAngle2 = c.az;
        G.SpecialCheck.Remote.PitchTargetAngleFlag = uint16_t(c.pitch_flag);
        G.SpecialCheck.Remote.AzimuthTargetAngleFlag = uint16_t(c.az_flag);
        Pass();
        EXPECT_EQ(G.WorkMode.Target, c.want_target);
        EXPECT_EQ(G.WorkMode.Target2, c.want_target2);
        EXPECT_EQ(En0(), c.want_en0);
        EXPECT_EQ(En1(), c.want_en1);
        EXPECT_EQ(G.SpecialCheck.Remote.PitchTargetAngleFlag, 0);
        EXPECT_EQ(G.SpecialCheck.Remote.AzimuthTargetAngleFlag, 0);
    }
}

TEST_F(WorkModes, EnteringRemoteTargetModeResetsItsDelayCount) {
    // Entry clears the delay count from 77 to 0 and leaves both axes off.
    G.AIPara.AIModeDelayCount = 77;
    Enter(AUTO_AI_MODE);
    EXPECT_EQ(G.AIPara.AIModeDelayCount, 0u);
    EXPECT_EQ(En0() + En1(), 0);  // nothing moves until the master sends targets
}

// ---------------------------------------------------------------------------------------------
// Manual and service modes

struct ManualCase {
    // A code, its expected targets (NaN means the measured angle) and both enables.
    uint32_t code;
    float want_target, want_target2;  // NaN: holds the measured angle
    int en0, en1;
};

TEST_F(WorkModes, ManualCodesMoveOneAxisAndHoldTheOther) {
    // Compass codes drive axis 1 to fixed bearings: east 90, west 270, south 180, north 0.
    // Clockwise and anticlockwise drive it to the azimuth end (350) or start (10). In those cases
    // axis 0's target is its measured angle. Horizontal sends axis 0 to 90, and vertical sends it
    // to E itself, 2 with no margin. MANUAL_MODE, 0x12 and 0x1F write no target and leave both
    // axes off.
    G.ConfigPara.ESoftLimitAngle = 2.0f;
    G.ConfigPara.StartAzimuthSoftLimitAngle = 10;
    G.ConfigPara.EndAzimuthSoftLimitAngle = 350;
    const float held = -1234.0f;  // marker: target not written
    const ManualCase cases[] = {
        {MANUAL_EAST_MODE, NAN, 90.0f, 0, 1},
        {MANUAL_WEST_MODE, NAN, 270.0f, 0, 1},
        {MANUAL_SOUTH_MODE, NAN, 180.0f, 0, 1},
        {MANUAL_NORTH_MODE, NAN, 0.0f, 0, 1},
        {MANUAL_CLKWISE_MODE, NAN, 350.0f, 0, 1},
        {MANUAL_ANTICLKWISE_MODE, NAN, 10.0f, 0, 1},
        {MANUAL_HORIZONTOL_MODE, 90.0f, NAN, 1, 0},
        {MANUAL_VERTICAL_MODE, 2.0f, NAN, 1, 0},
        {MANUAL_MODE, held, held, 0, 0},
        {0x12, held, held, 0, 0},
        {0x1F, held, held, 0, 0},
    };
    Enter(MANUAL_MODE);
    // Switching between manual codes does not pass the dispatcher: each code's own enables
    // must be written, whatever the previous code had set.
    for (const auto& c : cases) {
        // One previous code enables axis 0 only and the other axis 1 only, so a stale enable on
        // either axis would be caught.
        for (uint32_t previous : {uint32_t{MANUAL_HORIZONTOL_MODE}, uint32_t{MANUAL_WEST_MODE}}) {
            SCOPED_TRACE(::testing::Message()
                         << std::hex << "code 0x" << c.code << " after 0x" << previous);
            SetMode(previous);
            Pass();
            G.WorkMode.Target = held;
            G.WorkMode.Target2 = held;
            SetMode(c.code);
            Pass();
            // NaN in the table is read as the measured angle, taken at check time.
            const float t0 = std::isnan(c.want_target) ? G.Motor[0].ActualAngle : c.want_target;
            const float t1 = std::isnan(c.want_target2) ? G.Motor[1].ActualAngle : c.want_target2;
            EXPECT_EQ(G.WorkMode.Target, t0);
            EXPECT_EQ(G.WorkMode.Target2, t1);
            EXPECT_EQ(En0(), c.en0);
            EXPECT_EQ(En1(), c.en1);
            EXPECT_EQ(G.Motor[0].NeedLeadAngle, 0);
            EXPECT_EQ(G.Motor[1].NeedLeadAngle, 0);
        }
    }
}

struct CleanCase {
    // Dock elevation and azimuth, and the expected targets and enables (NaN means the axis holds).
    uint16_t dock, dock_az;
    float want_target, want_target2;  // NaN: holds
    int en0, en1;
};

TEST_F(WorkModes, CleaningGoesToTheDockWhereTheLimitsAllow) {
    // Each axis is judged on its own. Elevation must lie within [E+1, W-1] = [1, 90] and azimuth
    // within [start, end] = [5, 355], both inclusive. An axis outside its range stays off, with
    // its target at the measured 30 or 150.
    const CleanCase cases[] = {
        {45, 90, 45.0f, 90.0f, 1, 1},  // defaults
        {95, 90, NAN, 90.0f, 0, 1},    // dock beyond W-1: axis 0 stays, azimuth still moves
        {90, 5, 90.0f, 5.0f, 1, 1},    // both at their limits, inclusive
        {0, 356, NAN, NAN, 0, 0},      // below E+1 and beyond the azimuth end
        {1, 355, 1.0f, 355.0f, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dock " << c.dock << "/" << c.dock_az);
        G.ConfigPara.CleaningDockAngle = c.dock;
        G.ConfigPara.CleaningDockAzimuthAngle = c.dock_az;
        SetMode(STOP_MODE);
        Pass(3);
        Enter(CLEAN_MODE);
        EXPECT_EQ(G.WorkMode.Target, std::isnan(c.want_target) ? 30.0f : c.want_target);
        EXPECT_EQ(G.WorkMode.Target2, std::isnan(c.want_target2) ? 150.0f : c.want_target2);
        EXPECT_EQ(En0(), c.en0);
        EXPECT_EQ(En1(), c.en1);
    }
}

struct CalibrationCase {
    // Measured angle, previous offset, the two fault flags, the expected offset, and whether a
    // save is expected.
    const char* what;
    float reading, previous;
    bool sensor_fault, stuck_fault;
    float want;
    bool saved;
};

TEST_F(WorkModes, CalibrationSettlesThreeSecondsThenTakesTheOffsetOnce) {
    // After the dispatch pass, the mode waits until the 300th pass and then works once. The new
    // offset is 90 minus the reading plus the previous offset: 89.2 and 0.5 give 1.3. An offset of
    // 10 or more in size is stored as 0. A fault keeps the previous value and asks for no save.
    // Either way the mode drops back to stop.
    const CalibrationCase cases[] = {
        {"small offset", 89.2f, 0.5f, false, false, 90.0f - 89.2f + 0.5f, true},
        {"offset outside +-10", 75.0f, 0.5f, false, false, 0.0f, true},
        {"exactly 10 rejected", 80.0f, 0.0f, false, false, 0.0f, true},
        {"sensor not answering", 89.2f, 0.5f, true, false, 0.5f, false},
        {"axis stuck", 89.2f, 0.5f, false, true, 0.5f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetMode(STOP_MODE);
        Pass(3);
        G.Motor[0].ActualAngle = c.reading;
        G.ConfigPara.AngleCorrectionValue = c.previous;
        G.WarningAndFault.T0AngleSensorNoCom = c.sensor_fault;
        G.WarningAndFault.T0AngleNoChange = c.stuck_fault;
        G.WriteFlag.ConfigParaWrite = 0;
        SetMode(ANGLE_CALIBRATION_MODE);
        Pass(1 + 299);  // dispatch, then 299 settling passes
        EXPECT_EQ(Mode(), uint32_t{ANGLE_CALIBRATION_MODE});
        // Until the 300th pass the offset is unchanged and axis 0 stays off.
        EXPECT_EQ(G.ConfigPara.AngleCorrectionValue, c.previous);
        EXPECT_EQ(En0(), 0);
        Pass();  // the 300th
        EXPECT_EQ(Mode(), uint32_t{STOP_MODE});
        EXPECT_FLOAT_EQ(G.ConfigPara.AngleCorrectionValue, c.want);
        EXPECT_EQ(G.WriteFlag.ConfigParaWrite, c.saved ? 1u : 0u);
    }
}

TEST_F(WorkModes, LeavingCalibrationEarlyRestartsTheWait) {
    // 200 passes in calibration, then stop: the next entry still needs the full 1 + 299 + 1
    // passes, and the reading of 89 yields an offset of 1.
    G.Motor[0].ActualAngle = 89.0f;
    SetMode(ANGLE_CALIBRATION_MODE);
    Pass(1 + 200);
    SetMode(STOP_MODE);
    Pass(3);
    SetMode(ANGLE_CALIBRATION_MODE);
    Pass(1 + 299);
    EXPECT_EQ(Mode(), uint32_t{ANGLE_CALIBRATION_MODE});
    Pass();
    EXPECT_EQ(Mode(), uint32_t{STOP_MODE});
    EXPECT_FLOAT_EQ(G.ConfigPara.AngleCorrectionValue, 1.0f);
}

}  // namespace
