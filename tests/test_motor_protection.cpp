// Motor protection detectors and the axis loop's decisions, one pass at a time in process: soft
// limits and the brake, graded over-current, wrong direction, no movement, driver give-up, and
// when the loop starts, keeps and ends a run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "GlobalDefine.h"
#include "MotDriver.h"
#include "MotorAngleControl.h"
#include "MotorControl.h"
#include "MotorProtection.h"
#include "WorkModeManager.h"
#include "log.h"
#include "tests/motion_support.h"

// Records captured in place of the flash log.
struct Record {
    // Keeps the two hooks' records apart, so one vector holds alarms and events together in the
    // order they were made.
    uint16_t kind;  // CTL_LOG_ALARM or CTL_LOG_INTER_EVENT
    // For an alarm, code is the alarm type and act its occur or recover action; for an event, code
    // is the event number and act stays 0.
    uint16_t code, act;
    // The event's first two parameters; alarms leave both 0, and the event hook drops its fourth
    // argument, so no test can check it.
    int32_t p1, p2;
    // Defaulted equality lets a whole expected vector be compared with one EXPECT_EQ.
    bool operator==(const Record&) const = default;
};
// Every captured record in call order; SetUp clears it, so each test, and each looped case that
// calls SetUp again, starts with an empty log.
static std::vector<Record> g_log;
// Defined here with the log functions' signatures, so the code under test appends to g_log instead
// of writing the flash log.
void Log_AddErrorAlarm(uint16_t type, uint16_t act) {
    g_log.push_back({CTL_LOG_ALARM, type, act, 0, 0});
}
// The unnamed fourth parameter is ignored, so only p1 and p2 reach the record.
void Log_AddSysInterEvent(uint16_t event, int32_t p1, int32_t p2, int32_t) {
    g_log.push_back({CTL_LOG_INTER_EVENT, event, 0, p1, p2});
}

namespace {

// Short alias for the global state that every detector and the axis loop read and write.
auto& G = GlobalVariable;
// An angle or target that is not a number; every ordered comparison with it is false.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds the record Log_AddErrorAlarm would capture for this type and action.
Record Alarm(uint16_t code, uint16_t act) {
    return {CTL_LOG_ALARM, code, act, 0, 0};
}
// Builds the record Log_AddSysInterEvent would capture; p1 and p2 default to 0, as the alarm side
// always has them.
Record Event(uint16_t code, int32_t p1 = 0, int32_t p2 = 0) {
    return {CTL_LOG_INTER_EVENT, code, 0, p1, p2};
}

// Fixture that returns all shared state to one known start; tests that loop over cases call SetUp
// again so no counter or flag carries from one case into the next.
class Protection : public ::testing::Test {
  protected:
    void SetUp() override {
        // The whole global block is zeroed first, so every flag, count, angle and target starts at
        // 0 before the resets and defaults below.
        std::memset(&G, 0, sizeof G);
        std::memset(_motor_list, 0, sizeof _motor_list);
        // The resets run on every SetUp, so counts from an earlier case or test cannot shorten the
        // passes a later one needs.
        BEMF_Reset();
        MotorProtection_Reset();
        MotorAngleControl_Reset();
        g_log.clear();
        // Runs last so the axis settings it writes are not zeroed again by the memsets above.
        motion::default_axis_settings();
    }
    // Passes of one detector until `done` holds; the number of the pass, or 0 after `limit`.
    template <typename Done>
    static int PassesUntil(void (*detector)(), int limit, Done done) {
        // Counts from 1, so a detector that trips on its first pass returns 1 and 0 stays free to
        // mean never.
        for (int n = 1; n <= limit; ++n) {
            detector();
            if (done()) return n;
        }
        return 0;
    }
    // Runs the whole axis loop n times; one call of MotorAngleControlPass is one pass.
    static void Loop(int n = 1) {
        for (int i = 0; i < n; ++i) MotorAngleControlPass();
    }
};

// ---- soft limits and the brake -------------------------------------------------------------

TEST_F(Protection, SoftLimitBitsFollowTheAngleWithCountAndHysteresis) {
    // Counts carry from step to step because SetUp is not called between them; with the defaults W
    // is 91 and E is 0, so 93.5 is W + 2.5.
    struct Step {
        float angle;
        int passes;
        uint32_t w, e;  // bits after the passes
    } steps[] = {
        {93.5f, 50, 0, 0},                     // W + 2.5 for 50 passes: not yet
        {93.5f, 1, 1, 0},                      // the 51st
        {90.5f, 20, 1, 0},                     // W - 0.5: inside the hysteresis, kept
        {89.5f, 1, 0, 0},                      // W - 1.5: cleared
        {-2.5f, 51, 0, 1},                     // E - 2.5: the same count on the other side
        {0.5f, 5, 0, 1},                       // E + 0.5: kept
        {1.5f, 1, 0, 0},   {93.5f, 30, 0, 0},  // a count broken by the band starts again
        {45.0f, 1, 0, 0},  {93.5f, 50, 0, 0},
    };
    // Each step fixes one angle and runs DetectSoftLimit that many times, then checks both bits.
    for (const Step& s : steps) {
        G.Motor[0].ActualAngle = s.angle;
        for (int i = 0; i < s.passes; ++i) DetectSoftLimit();
        // The angle is streamed so a failing step can be told apart.
        EXPECT_EQ(G.WarningAndFault.T0WSoftLimit, s.w) << s.angle;
        EXPECT_EQ(G.WarningAndFault.T0ESoftLimit, s.e) << s.angle;
    }
    // Only four records: the last two counts reach 30 and 50 passes, short of the 51 needed, so no
    // third occur is logged.
    EXPECT_EQ(g_log, (std::vector<Record>{Alarm(LOG_ERR_T0_WSOFT_LIMIT, LOG_ERR_OCCUR),
                                          Alarm(LOG_ERR_T0_WSOFT_LIMIT, LOG_ERR_RECOVER),
                                          Alarm(LOG_ERR_T0_ESOFT_LIMIT, LOG_ERR_OCCUR),
                                          Alarm(LOG_ERR_T0_ESOFT_LIMIT, LOG_ERR_RECOVER)}));
}

TEST_F(Protection, BrakeStopsOnlyAMotorDrivenFurtherPastALimit) {
    // Each case starts a west run and asks whether the brake check stops it.
    struct Case {
        float angle;
        uint8_t control_dir;
        bool brake;
        uint16_t event;
        int32_t p2;
    } cases[] = {
        {91.1f, MotorDirWest, true, LOG_EVT_W_LIMIT_BRAKE, 91},
        {91.1f, MotorDirEast, false, 0, 0},  // coming back in
        {91.1f, 0, false, 0, 0},
        {90.9f, MotorDirWest, false, 0, 0},
        {9.9f, MotorDirEast, true, LOG_EVT_E_LIMIT_BRAKE, 9},   // E = 10 below
        {-0.5f, MotorDirEast, true, LOG_EVT_E_LIMIT_BRAKE, 0},  // E = 0: a negative angle logs 0
        {9.9f, MotorDirWest, false, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh SetUp per case, so a brake episode left by the previous case cannot hold back
        // this case's record.
        SetUp();
        // E is 10 for the cases near 10 and 0 for the one at -0.5, so each east case lies 0.1 or
        // 0.5 past its limit.
        G.ConfigPara.ESoftLimitAngle = c.angle > 5.0f ? 10.0f : 0.0f;
        G.ConfigPara.MotorOrientation = 1;
        G.Motor[0].MotorNeedBrakeAtSoftLimit = 1;  // a previous pass's flag is refreshed
        G.Motor[0].MotorControlDir = c.control_dir;
        G.Motor[0].ActualAngle = c.angle;
        // The motor is started west in every case, so after the check it is either still west or
        // stopped by the brake, whatever the control direction says.
        MotorTurnWest(0);
        DetectMotorSoftLimitBrake();
        EXPECT_EQ(G.Motor[0].MotorNeedBrakeAtSoftLimit, c.brake ? 1 : 0) << c.angle;
        EXPECT_EQ(GetMotorDirState(0), c.brake ? MotorDirStop : MotorDirWest) << c.angle;
        // A brake logs one event with p1 1 and p2 the angle's whole degrees: 91.1 gives 91 and 9.9
        // gives 9.
        const std::vector<Record> expected =
            c.brake ? std::vector<Record>{Event(c.event, 1, c.p2)} : std::vector<Record>{};
        EXPECT_EQ(g_log, expected) << c.angle;
    }
}

TEST_F(Protection, AHeldBrakeIsRecordedOncePerEpisode) {
    // The control loop asks to drive on after every stop while its target lies beyond the
    // limit; an episode ends when the angle is back inside the limit by more than a degree.
    struct Step {
        const char* what;
        float angle;
        uint8_t control_dir;
        int passes;
        // Records the step should add: 90.5 is only 0.5 inside W = 91, so the episode goes on,
        // while 89.9 is 1.1 inside and ends it.
        int new_records;
    } steps[] = {
        {"driven past W", 91.2f, MotorDirWest, 50, 1},
        {"stopped there, driven again", 91.4f, MotorDirWest, 50, 0},
        {"back a little", 90.5f, MotorDirEast, 5, 0},
        {"past W again, same episode", 91.1f, MotorDirWest, 10, 0},
        {"well inside", 89.9f, MotorDirEast, 1, 0},
        {"past W, a new episode", 91.1f, MotorDirWest, 10, 1},
        {"past E", -0.3f, MotorDirEast, 20, 1},
        {"well inside both limits", 45.0f, 0, 1, 0},
        {"past W once more", 91.3f, MotorDirWest, 3, 1},
        {"past E again after the angle went by", -0.4f, MotorDirEast, 3, 1},
    };
    // Running total of the records all steps so far should have added.
    size_t total = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        G.Motor[0].ActualAngle = s.angle;
        // The direction is rewritten and the motor restarted on each pass, as the control loop
        // does after every stop.
        for (int i = 0; i < s.passes; ++i) {
            G.Motor[0].MotorControlDir = s.control_dir;
            MotorTurnWest(0);
            DetectMotorSoftLimitBrake();
            // A brake is expected on every pass that drives west above 91 or east below 0; only
            // the record count is held to once per episode.
            const bool brake = s.control_dir == MotorDirWest ? s.angle > 91.0f : s.angle < 0.0f;
            EXPECT_EQ(G.Motor[0].MotorNeedBrakeAtSoftLimit, brake ? 1 : 0);
            EXPECT_EQ(GetMotorDirState(0), brake ? MotorDirStop : MotorDirWest);
        }
        total += s.new_records;
        EXPECT_EQ(g_log.size(), total);
    }
    // The last east episode logs -0.4 as 0, as negative angles do in the brake test above.
    EXPECT_EQ(g_log.back(), Event(LOG_EVT_E_LIMIT_BRAKE, 0, 0));
}

// ---- over-current --------------------------------------------------------------------------

class OverCurrent : public Protection {
  protected:
    // Every over-current case starts with the motor counted as running.
    void SetUp() override {
        Protection::SetUp();
        Running(true);
    }
    // Sets both run indicators together: the command layer's MotorRunningState and the driver's
    // threadState.
    static void Running(bool on) {
        G.Motor[0].MotorRunningState = on ? 1 : 0;
        mci[0].threadState = on ? RUN : IDEL;
    }
    static void Amps(float a) { G.Motor[0].Motorcurrent = a; }
    // Sets the current, then counts passes until the over-current bit appears, or returns 0 if it
    // does not within limit, 200 by default.
    static int TripAfter(float amps, int limit = 200) {
        Amps(amps);
        return PassesUntil(DetectOverCurrent, limit,
                           [] { return G.WarningAndFault.T0OverCurrent != 0; });
    }
};

TEST_F(OverCurrent, EachGradeTripsAfterItsTime) {
    struct Case {
        float amps;
        // Trip passes read from the table: 41 from 6 A up to under 7 A, 21 from 7 A up to under 8
        // A, and 3 from 8 A up.
        int passes;  // 0: never within 200
    } cases[] = {
        {5.9f, 0},  {6.0f, 41}, {6.5f, 41}, {-6.5f, 41},
        {7.0f, 21}, {7.5f, 21}, {8.0f, 3},  {30.0f, 3},
    };
    for (const Case& c : cases) {
        // SetUp restarts the counts and the running state for each current.
        SetUp();
        // -6.5 A trips like 6.5 A, so the size of the current counts and not its sign.
        EXPECT_EQ(TripAfter(c.amps), c.passes) << c.amps;
        // The grades expected after the passes are 6000, 7000 and 8000 for a base of 6, which 5.9
        // A stays under.
        EXPECT_EQ(G.ConfigPara.MotorOverCurrentValueG1, 6000);
        EXPECT_EQ(G.ConfigPara.MotorOverCurrentValueG2, 7000);
        EXPECT_EQ(G.ConfigPara.MotorOverCurrentValueG3, 8000);
        EXPECT_EQ(G.SpecialCheck.WindModeMotorOverCurrent, 6);
        // A current that trips logs exactly one occur alarm; 5.9 A logs nothing in 200 passes.
        if (c.passes) {
            EXPECT_EQ(g_log, (std::vector<Record>{Alarm(LOG_ERR_T0_OVER_CURRENT, LOG_ERR_OCCUR)}));
        }
    }
}

TEST_F(OverCurrent, CountsAddUpWithinARunAndAStopClearsThem) {
    Amps(6.5f);
    for (int i = 0; i < 20; ++i) DetectOverCurrent();
    Amps(5.0f);  // below G1: the counts are kept
    for (int i = 0; i < 10; ++i) DetectOverCurrent();
    // 20 earlier passes at 6.5 A plus 21 here make the same 41 as an unbroken run, since the 10
    // passes at 5 A only paused the count.
    EXPECT_EQ(TripAfter(6.5f), 21);

    SetUp();
    Amps(6.5f);
    for (int i = 0; i < 40; ++i) DetectOverCurrent();
    // One pass with both indicators off clears the 40 counts, so the next trip needs the full 41
    // again.
    Running(false);
    DetectOverCurrent();
    Running(true);
    EXPECT_EQ(TripAfter(6.5f), 41);

    // Only the driver's closed loop counts as running while the command layer does not yet
    // report run speed (a motor labouring in its speed-up).
    SetUp();
    // Only the command layer says stopped; threadState is still RUN, so 8.5 A trips after 3 passes
    // as usual.
    G.Motor[0].MotorRunningState = 0;
    EXPECT_EQ(TripAfter(8.5f), 3);
    SetUp();
    // With both indicators off nothing counts, and 200 passes at 8.5 A bring no trip.
    Running(false);
    EXPECT_EQ(TripAfter(8.5f), 0);
}

TEST_F(OverCurrent, WindNoLinkOrStrongWindRaiseTheBaseTo15A) {
    struct Case {
        uint32_t mode;
        uint8_t nocom;
        uint16_t wind;
        bool high;
    } cases[] = {
        {AUTO_WIND_MODE, 0, 0, true},
        {0, 1, 0, true},
        {0, 0, 10, true},
        {0, 0, 9, false},
    };
    for (const Case& c : cases) {
        SetUp();
        G.WorkMode.WorkMode = c.mode;
        G.VarFlag.nocom = c.nocom;
        // Wind 10 raises the base and 9 does not, so the switch lies between the two.
        G.Weather.RemoteWindSpeed = c.wind;
        // 8.5 A trips after 3 passes under the 6 A base but never in 200 under the raised 15 A
        // base.
        EXPECT_EQ(TripAfter(8.5f), c.high ? 0 : 3) << c.wind;
        EXPECT_EQ(G.ConfigPara.MotorOverCurrentValueG1, c.high ? 15000 : 6000);
        EXPECT_EQ(G.SpecialCheck.WindModeMotorOverCurrent, c.high ? 15 : 6);
        if (c.high) {
            // Under the raised base 17 A trips after 3 passes, as 8 A does under the normal one.
            EXPECT_EQ(TripAfter(17.0f), 3);
        }
    }
}

TEST_F(OverCurrent, HigherConfiguredLevelsAndSwitchedOffLevels) {
    auto& c = G.ConfigPara;
    // Only G3's time changes, so 9 A, which trips in 3 passes with the defaults, now takes 21.
    c.MotorOverCurrentTimeG3 = 1000;
    c.MotorOverCurrentValueG5 = 12000;  // G4 switched off (0, time 0) below an enabled G5
    c.MotorOverCurrentTimeG5 = 0;
    EXPECT_EQ(TripAfter(9.0f), 21);  // G3 at its own time; the off level never trips
    SetUp();
    c.MotorOverCurrentValueG5 = 12000;
    c.MotorOverCurrentTimeG5 = 0;
    EXPECT_EQ(TripAfter(12.0f), 1);  // G5 with time 0 trips on its first count

    // A base beyond the 16-bit field saturates instead of wrapping to a few amperes.
    SetUp();
    // 70 A in thousandths is 70000, beyond 65535; the grades clamp to 65535, so 10 A never trips.
    c.MotorOverCurrentValue = 70.0f;
    EXPECT_EQ(TripAfter(10.0f), 0);
    EXPECT_EQ(c.MotorOverCurrentValueG1, 65535);
    EXPECT_EQ(c.MotorOverCurrentValueG3, 65535);
}

// ---- wrong direction and no movement -------------------------------------------------------

TEST_F(Protection, WrongDirectionFlipsTheMountingSenseOnceAndNoMovementIsFlagged) {
    struct Case {
        uint8_t dir;
        float moved;                    // change of the angle after the window's reference pass
        // From the table: a wrong-way move of 0.6 reverses at pass 401 and 0.4 does not, while any
        // move of 0.8 or less, either way, is still no movement at 901 and 1.2 is not.
        int reversed_at, no_change_at;  // pass numbers, 0 never (within 910)
    } cases[] = {
        {MotorDirEast, +0.6f, 401, 901},  // east should lower the angle
        {MotorDirWest, -0.6f, 401, 901}, {MotorDirEast, +1.5f, 401, 0},
        {MotorDirEast, +0.4f, 0, 901},   {MotorDirEast, -0.8f, 0, 901},
        {MotorDirWest, +0.8f, 0, 901},   {MotorDirEast, -1.2f, 0, 0},
        {MotorDirWest, +1.2f, 0, 0},
    };
    // A fresh SetUp per case clears the window and leaves MotorOrientation at 0.
    for (const Case& c : cases) {
        SetUp();
        G.Motor[0].MotorActualDir = c.dir;
        int reversed_at = 0, no_change_at = 0;
        for (int n = 1; n <= 910; ++n) {
            // Passes 1 to 4 hold 30 and later passes hold 30 + moved.
            G.Motor[0].ActualAngle = 30.0f + (n > 4 ? c.moved : 0.0f);
            DetectMotorReverseAngleNoChange();
            if (G.WarningAndFault.T0Reversed && !reversed_at) reversed_at = n;
            if (G.WarningAndFault.T0AngleNoChange && !no_change_at) no_change_at = n;
        }
        EXPECT_EQ(reversed_at, c.reversed_at) << c.moved;
        EXPECT_EQ(no_change_at, c.no_change_at) << c.moved;
        // Only a reversal flips MotorOrientation, from 0 to 1 here, and sets ConfigParaWrite so
        // the configuration is written.
        EXPECT_EQ(G.ConfigPara.MotorOrientation, c.reversed_at ? 1 : 0) << c.moved;
        EXPECT_EQ(G.WriteFlag.ConfigParaWrite, c.reversed_at ? 1u : 0u) << c.moved;
    }
}

TEST_F(Protection, ReversalClearsWhenTheAxisMovesRightAndFlipsBackOnlyOnANewDetection) {
    // Starting at 1 shows the flip goes from 1 to 0 as well.
    G.ConfigPara.MotorOrientation = 1;
    G.Motor[0].MotorActualDir = MotorDirEast;
    // After pass 4 the angle stays 31, one degree the wrong way for east, enough to be reversed by
    // pass 401.
    for (int n = 1; n <= 401; ++n) {
        G.Motor[0].ActualAngle = n > 4 ? 31.0f : 30.0f;
        DetectMotorReverseAngleNoChange();
    }
    EXPECT_EQ(G.WarningAndFault.T0Reversed, 1u);
    EXPECT_EQ(G.ConfigPara.MotorOrientation, 0);
    DetectMotorReverseAngleNoChange();  // still reversed: no second flip
    EXPECT_EQ(G.ConfigPara.MotorOrientation, 0);
    G.Motor[0].ActualAngle = 29.0f;  // now going the right way
    DetectMotorReverseAngleNoChange();
    // One right-way pass clears the bit and logs the recover.
    EXPECT_EQ(G.WarningAndFault.T0Reversed, 0u);
    EXPECT_EQ(g_log, (std::vector<Record>{Alarm(LOG_ERR_T0_REVERSE, LOG_ERR_OCCUR),
                                          Alarm(LOG_ERR_T0_REVERSE, LOG_ERR_RECOVER)}));
    // A stop resets the window.
    G.Motor[0].MotorActualDir = MotorDirStop;
    // The jump from 29 to 40 is the wrong way for east, but this stop pass restarts the window, so
    // the reference is taken at 40 and 400 still passes raise nothing.
    DetectMotorReverseAngleNoChange();
    G.Motor[0].MotorActualDir = MotorDirEast;
    G.Motor[0].ActualAngle = 40.0f;
    for (int n = 1; n <= 400; ++n) DetectMotorReverseAngleNoChange();
    EXPECT_EQ(G.WarningAndFault.T0Reversed, 0u);
}

TEST_F(Protection, AzimuthNoMovementRaisesBothWordsAndMovementClearsItsOwn) {
    G.Motor[1].MotorActualDir = MotorDirWest;
    G.Motor[1].ActualAngle = 180.0f;
    // 900 passes at a fixed angle are one short: no movement is flagged on the 901st, as on the
    // elevation axis.
    for (int n = 1; n <= 900; ++n) DetectMotorReverseAngleNoChange2();
    EXPECT_EQ(G.WarningAndFault2.T0AngleNoChange, 0u);
    DetectMotorReverseAngleNoChange2();
    EXPECT_EQ(G.WarningAndFault2.T0AngleNoChange, 1u);
    // The azimuth detector raises the bit in both words.
    EXPECT_EQ(G.WarningAndFault.T0AngleNoChange, 1u);
    EXPECT_EQ(G.WarningAndFault2.T0Reversed, 0u);  // no reversal test on this axis
    for (int n = 1; n <= 901; ++n) {
        // A move of 1.5 after pass 4 clears the azimuth flag by the end of the window.
        G.Motor[1].ActualAngle = n > 4 ? 178.5f : 180.0f;
        DetectMotorReverseAngleNoChange2();
    }
    EXPECT_EQ(G.WarningAndFault2.T0AngleNoChange, 0u);
    EXPECT_EQ(G.WarningAndFault.T0AngleNoChange, 1u);  // the elevation detector's to clear
    // Only the azimuth alarm's occur and recover are logged, though the elevation word's bit was
    // set as well.
    EXPECT_EQ(g_log, (std::vector<Record>{Alarm(LOG_ERR_T1_ANGLE_NO_CHANGE, LOG_ERR_OCCUR),
                                          Alarm(LOG_ERR_T1_ANGLE_NO_CHANGE, LOG_ERR_RECOVER)}));
}

TEST_F(Protection, ADriverThatGaveUpRaisesItsAxisDriverFault) {
    // With no driver alarm a full protection pass raises neither driver bit.
    MotorProtectionPass();
    EXPECT_EQ(G.WarningAndFault.T0Driver, 0u);
    mci[0].alarm = ALARM_OVEROPENLOOP;
    MotorProtectionPass();
    EXPECT_EQ(G.WarningAndFault.T0Driver, 1u);
    EXPECT_EQ(G.WarningAndFault2.T0Driver, 0u);
    mci[1].alarm = ALARM_TIMEOUT;
    MotorProtectionPass();
    EXPECT_EQ(G.WarningAndFault2.T0Driver, 1u);
    // The log is expected to hold only the elevation driver alarm; the azimuth one shows only as
    // its bit.
    EXPECT_EQ(g_log, (std::vector<Record>{Alarm(LOG_ERR_T0_DRIVER, LOG_ERR_OCCUR)}));
}

// ---- the axis loop -------------------------------------------------------------------------

using AxisLoop = Protection;

TEST_F(AxisLoop, StartsAfterTheDelayOutsideTheDeadBandAndStopsOnReachingTheTarget) {
    struct Case {
        uint8_t axis;
        // reached is the angle fed once the run should end: on the target or just beyond it.
        float target, actual, reached;
        uint8_t dir;
    } cases[] = {
        {0, 10.0f, 9.0f, 10.0f, MotorDirWest},
        {0, 10.0f, 11.0f, 10.0f, MotorDirEast},
        {1, 200.0f, 199.7f, 200.2f, MotorDirWest},
        {1, 200.0f, 203.0f, 199.9f, MotorDirEast},
    };
    for (const Case& c : cases) {
        SetUp();
        (c.axis == 0 ? G.WorkMode.Target : G.WorkMode.Target2) = c.target;
        MotorDef& m = G.Motor[c.axis];
        m.ActualAngle = c.actual;
        // One pass sets the wanted direction at once: below the target gives west, above gives
        // east.
        Loop();
        EXPECT_EQ(m.MotorControlDir, c.dir);  // wanted at once
        Loop(100);
        EXPECT_EQ(GetMotorDirState(c.axis), MotorDirStop);  // 101 passes: still waiting
        Loop();                                             // the 102nd starts the run
        Loop();
        EXPECT_EQ(GetMotorDirState(c.axis), c.dir);
        EXPECT_EQ(m.MotorActualDir, c.dir);
        // The other axis keeps its zeroed angle and target and never starts.
        EXPECT_EQ(GetMotorDirState(1 - c.axis), MotorDirStop);
        m.ActualAngle = (c.actual + c.target) / 2;  // on the way: keeps running
        Loop();
        EXPECT_EQ(GetMotorDirState(c.axis), c.dir);
        // Reaching or passing the target stops the motor on that same pass.
        m.ActualAngle = c.reached;
        Loop();
        EXPECT_EQ(GetMotorDirState(c.axis), MotorDirStop);
        EXPECT_EQ(m.MotorControlDir, c.dir);  // kept until the next idle pass
        Loop();
        EXPECT_EQ(m.MotorControlDir, 0);  // inside the dead band now
    }
}

TEST_F(AxisLoop, StaysIdleInsideTheDeadBandAndForAnAngleThatIsNotANumber) {
    struct Case {
        // 0.15 off either side stays idle, while 199.7 against 200, 0.3 off, starts a run in the
        // test above.
        float target, actual;
    } cases[] = {{10.0f, 10.15f}, {10.0f, 9.85f}, {10.0f, kNaN}, {kNaN, 10.0f}};
    for (const Case& c : cases) {
        SetUp();
        G.WorkMode.Target = c.target;
        G.Motor[0].ActualAngle = c.actual;
        // 300 passes are far beyond the 102-pass start delay, so a run would have begun.
        Loop(300);
        EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
        // A NaN angle or target leaves the wanted direction at 0.
        EXPECT_EQ(G.Motor[0].MotorControlDir, 0);
    }
}

TEST_F(AxisLoop, ARunEndsWhenTheAngleOrTheTargetStopsBeingANumber) {
    for (int which = 0; which < 2; ++which) {
        SetUp();
        G.WorkMode.Target = 50.0f;
        G.Motor[0].ActualAngle = 40.0f;
        // The run starts on pass 102 and is running after pass 103.
        Loop(103);
        ASSERT_EQ(GetMotorDirState(0), MotorDirWest);
        (which ? G.WorkMode.Target : G.Motor[0].ActualAngle) = kNaN;
        // One pass with a NaN ends the run, and 300 more do not start it again.
        Loop();
        EXPECT_EQ(GetMotorDirState(0), MotorDirStop) << which;
        Loop(300);
        EXPECT_EQ(GetMotorDirState(0), MotorDirStop) << which;
    }
}

TEST_F(AxisLoop, FaultsStopTheirAxisAndTheSharedOnesStopBoth) {
    struct Case {
        const char* name;
        void (*raise)();
        // From the table: over-current or sensor loss on either axis, and elevation no-movement,
        // stop both axes; azimuth no-movement and a battery error stop neither within one pass.
        bool stops0, stops1;
        // Whether the elevation target is expected to be set to the actual angle, 41, after the
        // fault.
        bool target0_to_actual;
    } cases[] = {
        {"elevation over-current", [] { G.WarningAndFault.T0OverCurrent = 1; }, true, true, true},
        {"elevation sensor", [] { G.WarningAndFault.T0AngleSensorNoCom = 1; }, true, true, true},
        {"elevation stuck", [] { G.WarningAndFault.T0AngleNoChange = 1; }, true, true, true},
        {"elevation reversed", [] { G.WarningAndFault.T0Reversed = 1; }, true, false, false},
        {"elevation driver", [] { G.WarningAndFault.T0Driver = 1; }, true, false, true},
        {"azimuth over-current", [] { G.WarningAndFault2.T0OverCurrent = 1; }, true, true, false},
        {"azimuth sensor", [] { G.WarningAndFault2.T0AngleSensorNoCom = 1; }, true, true, false},
        {"azimuth stuck", [] { G.WarningAndFault2.T0AngleNoChange = 1; }, false, false, false},
        {"azimuth reversed", [] { G.WarningAndFault2.T0Reversed = 1; }, false, true, false},
        {"azimuth driver", [] { G.WarningAndFault2.T0Driver = 1; }, false, true, false},
        {"elevation disabled", [] { G.Motor[0].MotorEnable = 0; }, true, false, false},
        {"azimuth brake flag", [] { G.Motor[1].MotorNeedBrakeAtSoftLimit = 1; }, false, true,
         false},
        {"battery error", [] { G.WarningAndFault.BatError = 1; }, false, false, false},
    };
    for (const Case& c : cases) {
        SetUp();
        G.WorkMode.Target = 50.0f;
        G.WorkMode.Target2 = 150.0f;
        G.Motor[0].ActualAngle = 40.0f;
        G.Motor[1].ActualAngle = 140.0f;
        // Both axes are running west after the start delay before the fault is raised.
        Loop(103);
        ASSERT_EQ(GetMotorDirState(0), MotorDirWest);
        ASSERT_EQ(GetMotorDirState(1), MotorDirWest);
        // Elevation is moved to 41 so a target copied from the actual angle can be told apart from
        // 50.
        G.Motor[0].ActualAngle = 41.0f;
        c.raise();
        Loop();
        EXPECT_EQ(GetMotorDirState(0), c.stops0 ? MotorDirStop : MotorDirWest) << c.name;
        EXPECT_EQ(GetMotorDirState(1), c.stops1 ? MotorDirStop : MotorDirWest) << c.name;
        EXPECT_EQ(G.Motor[0].MotorControlDir, c.stops0 ? 0 : MotorDirWest) << c.name;
        EXPECT_EQ(G.WorkMode.Target, c.target0_to_actual ? 41.0f : 50.0f) << c.name;
        // No case changes the azimuth target.
        EXPECT_EQ(G.WorkMode.Target2, 150.0f) << c.name;
    }
}

TEST_F(AxisLoop, MotionForbiddingAlarms) {
    struct Case {
        void (*raise)();
        // Expected GetMotorNotRunAlarmFlag: 1 for the battery, clock, time and EMS bits, 0 for
        // axis faults and soft limits, which stop motors through the axis loop instead.
        uint8_t flag;
    } cases[] = {
        {[] {}, 0},
        {[] { G.WarningAndFault.BatError = 1; }, 1},
        {[] { G.WarningAndFault.BatNoCom = 1; }, 1},
        {[] { G.WarningAndFault.RemoteTimeError = 1; }, 1},
        {[] { G.WarningAndFault.RTCError = 1; }, 1},
        {[] { G.WarningAndFault.EMSOpen = 1; }, 1},
        {[] { G.WarningAndFault.TimeLost = 1; }, 1},
        {[] { G.WarningAndFault.T0Reversed = 1; }, 0},
        {[] { G.WarningAndFault.T0ESoftLimit = 1; }, 0},
        {[] { G.WarningAndFault2.T0OverCurrent = 1; }, 0},
        {[] { G.WarningAndFault.BatSOCLow = 1; }, 1},
        {[] {
             // A low state of charge forbids motion unless the night-dock allowance is also set.
             G.WarningAndFault.BatSOCLow = 1;
             G.SpecialCheck.BatSocLowAllowMotorRunToNightDockFlag = 1;
         },
         0},
    };
    for (const Case& c : cases) {
        SetUp();
        c.raise();
        // Both raw words are printed so a failing case shows which bit was set.
        EXPECT_EQ(GetMotorNotRunAlarmFlag(), c.flag)
            << G.WarningAndFault.Word[0] << " " << G.WarningAndFault.Word[1];
    }
}

TEST_F(AxisLoop, SoftLimitEventsOfTheElevationAxis) {
    G.ConfigPara.MotorOrientation = 1;
    // Running west ends beyond W + 2: the stop is logged.
    G.WorkMode.Target = 95.0f;
    G.Motor[0].ActualAngle = 90.0f;
    // The west run to 95 starts on pass 102.
    Loop(103);
    G.Motor[0].ActualAngle = 93.5f;
    // The W soft-limit bit is set directly instead of through DetectSoftLimit's 51-pass count.
    G.WarningAndFault.T0WSoftLimit = 1;
    Loop();
    EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
    EXPECT_EQ(g_log, (std::vector<Record>{Event(LOG_EVT_EXCEED_W_LIMIT_STOP, 1)}));

    // Coming back east with the bit still set: the return is logged once per run.
    g_log.clear();
    // A target below the angle starts an east run after the same delay.
    G.WorkMode.Target = 89.0f;
    Loop(103);
    // Five more running passes still leave one return record.
    Loop(5);
    EXPECT_EQ(GetMotorDirState(0), MotorDirEast);
    EXPECT_EQ(g_log, (std::vector<Record>{Event(LOG_EVT_EXCEED_W_LIMIT_RETURN, 1)}));

    // The east run ends on the east soft-limit bit whatever the target says.
    g_log.clear();
    // The east bit stops the run although the target 89 is still below 93.5.
    G.WarningAndFault.T0ESoftLimit = 1;
    Loop();
    EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
    // The stop is expected under the same W-limit stop event as the west case.
    EXPECT_EQ(g_log, (std::vector<Record>{Event(LOG_EVT_EXCEED_W_LIMIT_STOP, 1)}));
}

TEST_F(AxisLoop, EveryPassReportsTheChargerTermination) {
    // One pass from the zeroed state is enough for ChargeState.Term to read 1.
    Loop();
    EXPECT_EQ(G.PowerPara.ChargeState.Term, 1u);
}

}  // namespace
