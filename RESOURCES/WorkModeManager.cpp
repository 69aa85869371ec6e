// Work-mode manager, automatic and protective sub-modes, manual and service modes.
//
// Every handler follows one contract: when the mode code no longer belongs to it, it points the
// pointer that selected it back at its dispatcher and does nothing else in that pass; otherwise
// it writes the axis targets, the enables and the lead-angle flags. Every dispatch disables both
// axes, so a mode change always stops the mirror for at least one pass.
#include "WorkModeManager.h"

#include "GlobalDefine.h"
#include "log.h"
#include "platform.h"

namespace {

WorkModeHandler WorkModeFunction = nullptr;
WorkModeHandler AutoModeFunction = nullptr;

// Wind timers, in passes; saturate so a long storm cannot wrap them.
uint32_t big_wind_count = 0;
uint32_t breeze_wind_count = 0;
constexpr uint32_t WIND_COUNT_MAX = 60000;

// Rain sweep.
uint8_t rain_state = 0;
uint16_t rain_delay_count = 0;
uint8_t rain_cycle_count = 0;
constexpr uint16_t RAIN_PAUSE_PASSES = 12000;  // about two minutes at each step

// Angle calibration settling time.
uint16_t delay_count = 0;
constexpr uint16_t CALIBRATION_SETTLE_PASSES = 300;  // 3 s

inline uint8_t ModeCode() {
    return static_cast<uint8_t>(GlobalVariable.WorkMode.WorkMode & 0xFFu);
}
inline uint8_t ModeGroup() {
    return static_cast<uint8_t>(ModeCode() & 0xF0u);
}

inline void DisableBothAxes() {
    GlobalVariable.Motor[0].MotorEnable = 0;
    GlobalVariable.Motor[1].MotorEnable = 0;
}

inline float Axis0Actual() {
    return GlobalVariable.Motor[0].ActualAngle;
}
inline float Axis1Actual() {
    return GlobalVariable.Motor[1].ActualAngle;
}

void RecordDispatch(uint8_t code) {
    Log_AddWorkModeChange(code, 0, LOG_WORK_MODE_SW);
}

// True when an automatic code has a sub-mode of its own.
bool IsAutoSubModeCode(uint8_t code) {
    switch (code) {
        case AUTO_TRACKER_MODE:
        case AUTO_RAIN_MODE:
        case AUTO_SNOW_MODE:
        case AUTO_FLOOD_MODE:
        case AUTO_WIND_MODE:
        case AUTO_BATSOCLOW_MODE:
        case AUTO_AI_MODE:
            return true;
        default:
            return false;
    }
}

// Group handler for a code, or nullptr when the code has none. Inside the groups only the codes
// with a handler of their own count: a stray code such as 0x26 or 0x41 would otherwise have
// the group handler and the dispatcher hand it back and forth forever, appending a record on
// every other pass. Such a code is stop mode.
WorkModeHandler GroupHandlerFor(uint8_t code, uint8_t* group_code) {
    const uint8_t group = static_cast<uint8_t>(code & 0xF0u);
    *group_code = group;
    switch (group) {
        case AUTO_MODE:
            return IsAutoSubModeCode(code) ? AutoMode : nullptr;
        case MANUAL_MODE:
            return ManualMode;  // every 0x1_ code is a manual code
        case MAINTENANCE_MODE:
            return code == MAINTENANCE_MODE ? MaintenanceMode : nullptr;
        case ANGLE_CALIBRATION_MODE:
            return code == ANGLE_CALIBRATION_MODE ? AngleCalibrationMode : nullptr;
        case CLEAN_MODE:
            return code == CLEAN_MODE ? CleanMode : nullptr;
        case HAIL_MODE:
            return code == HAIL_MODE ? HailMode : nullptr;
        case EMERGENCY_AVOID_MODE:
            return code == EMERGENCY_AVOID_MODE ? EmerAvoidMode : nullptr;
        default:
            return nullptr;
    }
}

// Hold axis 1 where it is, its enable left as the dispatcher set it.
inline void HoldAxis1() {
    GlobalVariable.WorkMode.Target2 = Axis1Actual();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Manager and dispatchers

void WorkModeInit() {
    AutoModeFunction = AutoModeSwitch;
    WorkModeFunction = IdelMode;
}

void WorkModeMg(uint32_t SystemStatus) {
    if (SystemStatus != 0) {  // a firmware update is in progress: keep both axes still
        DisableBothAxes();
        return;
    }
    if (WorkModeFunction == nullptr) WorkModeInit();  // a pass before the task's init
    WorkModeFunction();
    NoCommState();
}

void IdelMode() {
    DisableBothAxes();
    const uint8_t code = ModeCode();
    if (code == RESET_MODE) {
        GlobalVariable.WorkMode.WorkMode = STOP_MODE;
        return;
    }
    uint8_t group = 0;
    const WorkModeHandler handler = GroupHandlerFor(code, &group);
    if (handler != nullptr) {
        WorkModeFunction = handler;
        RecordDispatch(group);
        return;
    }
    GlobalVariable.WorkMode.WorkMode = STOP_MODE;
    GlobalVariable.WorkMode.Target = Axis0Actual();
}

void AutoMode() {
    if (ModeGroup() != AUTO_MODE) {
        WorkModeFunction = IdelMode;
        DisableBothAxes();
        return;
    }
    if (GlobalVariable.WarningAndFault.TimeLost || GlobalVariable.WarningAndFault.RTCError) {
        DisableBothAxes();  // no trustworthy sun position: stand still, stay in the group
        return;
    }
    WindCheck();
    BatSOCLowCheck();
    if (AutoModeFunction == nullptr) AutoModeFunction = AutoModeSwitch;
    AutoModeFunction();
}

void AutoModeSwitch() {
    DisableBothAxes();
    const uint8_t code = ModeCode();
    WorkModeHandler handler = nullptr;
    switch (code) {  // in order of precedence
        case AUTO_WIND_MODE:
            handler = AutoWindMode;
            break;
        case AUTO_FLOOD_MODE:
            handler = AutoFloodMode;
            break;
        case AUTO_BATSOCLOW_MODE:
            handler = AutoBatSOCLowMode;
            break;
        case AUTO_AI_MODE:
            handler = AutoAIMode;
            GlobalVariable.AIPara.AIModeDelayCount = 0;
            break;
        case AUTO_RAIN_MODE:
            handler = AutoRainMode;
            break;
        case AUTO_SNOW_MODE:
            handler = AutoSnowMode;
            break;
        case AUTO_TRACKER_MODE:
            handler = AutoTrackMode;
            break;
        default:
            break;
    }
    if (handler == nullptr) {
        WorkModeFunction = IdelMode;
        return;
    }
    AutoModeFunction = handler;
    RecordDispatch(code);
}

namespace {

// Positions taken against a hazard: the hail stow, the emergency avoidance position and the
// wind stow. A master that falls silent cannot have made the hazard pass, so the link-loss
// position must not lift the mirror out of them; the wind stow in particular is held while the
// last wind speed the master reported stands, which a silent master cannot lower.
bool HoldsAHazardPosition() {
    switch (ModeCode()) {
        case HAIL_MODE:
        case EMERGENCY_AVOID_MODE:
        case AUTO_WIND_MODE:
            return true;
        default:
            return false;
    }
}

}  // namespace

void NoCommState() {
    if (GlobalVariable.VarFlag.nocom == 1 && !HoldsAHazardPosition()) {
        GlobalVariable.WorkMode.Target = static_cast<float>(GlobalVariable.ConfigPara.BackAngle);
        GlobalVariable.Motor[0].MotorEnable = 1;
    }
}

WorkModeHandler WorkModeCurrentGroupHandler() {
    return WorkModeFunction;
}
WorkModeHandler WorkModeCurrentAutoHandler() {
    return AutoModeFunction;
}

// ---------------------------------------------------------------------------------------------
// Wind and battery checks

void WindCheck() {
    const auto& cfg = GlobalVariable.ConfigPara;
    const uint16_t w = GlobalVariable.Weather.RemoteWindSpeed;
    if (ModeCode() == AUTO_WIND_MODE) {
        if (w > cfg.LowWindSpeed) {
            breeze_wind_count = 0;
            return;
        }
        big_wind_count = 0;
        if (breeze_wind_count < WIND_COUNT_MAX) ++breeze_wind_count;
        if (breeze_wind_count >= uint32_t{cfg.LowStopTime} * 1000u / TASK_PERIOD) {
            breeze_wind_count = 0;
            GlobalVariable.WorkMode.WorkMode = AUTO_TRACKER_MODE;
        }
        return;
    }
    if (w < cfg.UpWindSpeed) {
        big_wind_count = 0;
        return;
    }
    breeze_wind_count = 0;
    if (big_wind_count < WIND_COUNT_MAX) ++big_wind_count;
    if (big_wind_count >= uint32_t{cfg.UpStartTime} * 1000u / TASK_PERIOD) {
        big_wind_count = 0;
        GlobalVariable.WorkMode.WorkMode = AUTO_WIND_MODE;
    }
}

void BatSOCLowCheck() {
    const uint8_t code = ModeCode();
    if (code == AUTO_WIND_MODE) return;  // wind protection comes first
    const bool low = GlobalVariable.WarningAndFault.BatSOCLow;
    if (code == AUTO_BATSOCLOW_MODE) {
        if (!low) GlobalVariable.WorkMode.WorkMode = AUTO_TRACKER_MODE;
    } else if (low) {
        GlobalVariable.WorkMode.WorkMode = AUTO_BATSOCLOW_MODE;
    }
}

// ---------------------------------------------------------------------------------------------
// Automatic sub-modes

void AutoTrackMode() {
    if (ModeCode() != AUTO_TRACKER_MODE) {
        AutoModeFunction = AutoModeSwitch;
        return;
    }
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 1;

    const float e = gv.AstronomyPara.Heliostat_ElevationAngle;
    const float esl = gv.ConfigPara.ESoftLimitAngle;
    const float wsl = gv.ConfigPara.WSoftLimitAngle;
    if (e >= wsl - 1.0f) {
        gv.WorkMode.Target = wsl - 1.0f;
    } else if (e <= esl + 1.0f) {
        gv.WorkMode.Target = esl + 1.0f;
    } else {
        gv.WorkMode.Target = e;  // also a NaN target: the axis loop then holds the axis
    }

    const float a = gv.AstronomyPara.Heliostat_AzimuthAngle;
    const float start = static_cast<float>(gv.ConfigPara.StartAzimuthSoftLimitAngle);
    const float end = static_cast<float>(gv.ConfigPara.EndAzimuthSoftLimitAngle);
    if (a < start) {
        gv.WorkMode.Target2 = start;
    } else if (a > end) {
        gv.WorkMode.Target2 = end;
    } else {
        gv.WorkMode.Target2 = a;
    }

    gv.Motor[0].MotorEnable = 1;
    gv.Motor[1].MotorEnable = 1;
}

namespace {

// The rain sweep visits 60, 70, ... 120 degrees and back, but only inside the soft limits: it
// turns at WSoftLimitAngle - 1 and ESoftLimitAngle + 1, the margins tracking keeps too. Driven
// past a limit the brake would stop the axis, the sweep drive it again, and the mirror would
// stand at the limit instead of sweeping.
constexpr float RAIN_LOW = 60.0f;
constexpr float RAIN_HIGH = 120.0f;
constexpr float RAIN_STEP = 10.0f;
constexpr uint8_t RAIN_STEPS = 6;  // from one end of the whole sweep to the other

struct RainRange {
    float low, high;
};

RainRange RainSweepRange() {
    const auto& cfg = GlobalVariable.ConfigPara;
    const float top = cfg.WSoftLimitAngle - 1.0f;
    const float bottom = cfg.ESoftLimitAngle + 1.0f;
    RainRange r{RAIN_LOW < bottom ? bottom : RAIN_LOW, RAIN_HIGH > top ? top : RAIN_HIGH};
    // Limits that leave nothing of the sweep: hold the nearer end of what they allow.
    if (r.high < r.low) r.low = r.high = (top < RAIN_LOW) ? top : bottom;
    return r;
}

float RainUpTarget(uint8_t step) {
    return RAIN_LOW + RAIN_STEP * static_cast<float>(step);
}
float RainDownTarget(uint8_t step) {
    return RAIN_HIGH - RAIN_STEP * static_cast<float>(step);
}

}  // namespace

void AutoRainMode() {
    if (ModeCode() != AUTO_RAIN_MODE) {
        rain_state = 0;
        rain_delay_count = 0;
        AutoModeFunction = AutoModeSwitch;
        return;
    }
    auto& gv = GlobalVariable;
    auto& m0 = gv.Motor[0];
    float& target = gv.WorkMode.Target;
    m0.NeedLeadAngle = 0;
    HoldAxis1();

    const RainRange range = RainSweepRange();
    // Limits that leave a single position: go there and stay.
    if (!(range.low < range.high)) rain_state = 0;
    const float angle = Axis0Actual();
    switch (rain_state) {
        case 0: {  // go to the lower end of the sweep
            target = range.low;
            m0.MotorEnable = 1;
            const float acc = gv.ConfigPara.EWTracingAccuracy;
            if (range.low - acc <= angle && angle <= range.low + acc && range.low < range.high) {
                rain_state = 1;
                rain_cycle_count = 1;
                m0.MotorEnable = 0;
            }
            break;
        }
        case 1:  // step up
            m0.MotorEnable = 1;
            // Steps at or below the lower end are behind the mirror already.
            while (RainUpTarget(rain_cycle_count) <= range.low && rain_cycle_count <= RAIN_STEPS)
                ++rain_cycle_count;
            // The step after the one that reached the upper end turns.
            if (RainUpTarget(rain_cycle_count) - RAIN_STEP >= range.high) {
                rain_state = 3;
                rain_cycle_count = 1;
                m0.MotorEnable = 0;
                break;
            }
            target = RainUpTarget(rain_cycle_count);
            if (target > range.high) target = range.high;
            if (angle > target - 1.0f) {
                rain_state = 2;
                rain_delay_count = 0;
                m0.MotorEnable = 0;
            }
            break;
        case 2:  // pause after an up step
        case 4:  // pause after a down step
            m0.MotorEnable = 0;
            if (rain_delay_count++ >= RAIN_PAUSE_PASSES) {
                rain_state = (rain_state == 2) ? 1 : 3;
                rain_delay_count = 0;
                ++rain_cycle_count;
            }
            break;
        case 3:  // step down
            m0.MotorEnable = 1;
            // Steps at or above the upper end are behind the mirror already.
            while (RainDownTarget(rain_cycle_count) >= range.high && rain_cycle_count <= RAIN_STEPS)
                ++rain_cycle_count;
            // The step after the one that reached the lower end turns.
            if (RainDownTarget(rain_cycle_count) + RAIN_STEP <= range.low) {
                rain_state = 1;
                rain_cycle_count = 1;
                m0.MotorEnable = 0;
                break;
            }
            target = RainDownTarget(rain_cycle_count);
            if (target < range.low) target = range.low;
            if (angle <= target + 1.0f) {
                rain_state = 4;
                rain_delay_count = 0;
                m0.MotorEnable = 0;
            }
            break;
        default:
            rain_state = 0;
            rain_delay_count = 0;
            rain_cycle_count = 0;
            m0.MotorEnable = 0;
            break;
    }
}

void AutoSnowMode() {
    if (ModeCode() != AUTO_SNOW_MODE) {
        AutoModeFunction = AutoModeSwitch;
        return;
    }
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 0;
    // Tip the mirror to whichever steep end lies on its side of the zenith-facing normal.
    if (Axis0Actual() - ELEVATION_AT_ZENITH > 0.1f) {
        gv.WorkMode.Target = gv.ConfigPara.WSoftLimitAngle - 2.0f;
    } else {
        gv.WorkMode.Target = gv.ConfigPara.ESoftLimitAngle + 2.0f;
    }
    gv.Motor[0].MotorEnable = 1;
    HoldAxis1();
}

void AutoFloodMode() {
    if (ModeCode() != AUTO_FLOOD_MODE) {
        AutoModeFunction = AutoModeSwitch;
        return;
    }
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 1;
    const float t = gv.AstronomyPara.AstronomicalTargetAngle;
    const float esl = gv.ConfigPara.ESoftLimitAngle;
    const float wsl = gv.ConfigPara.WSoftLimitAngle;
    if (t >= 120.0f) {
        gv.WorkMode.Target = (wsl <= 120.0f) ? wsl - 1.0f : 119.0f;
    } else if (t <= 60.0f) {
        gv.WorkMode.Target = (esl >= 60.0f) ? esl + 1.0f : 61.0f;
    } else {
        gv.WorkMode.Target = t;
    }
    HoldAxis1();
    gv.Motor[0].MotorEnable = 1;
    gv.Motor[1].MotorEnable = 0;
}

namespace {

// Axis 0 to a fixed angle, axis 1 held: the common shape of the protective positions.
void Axis0ToAndHoldAxis1(float target) {
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 0;
    gv.WorkMode.Target = target;
    HoldAxis1();
    gv.Motor[0].MotorEnable = 1;
    gv.Motor[1].MotorEnable = 0;
}

}  // namespace

// The wind stow, the emergency position, maintenance and the manual horizontal code lay the
// mirror flat, facing the sky: 90 where elevation counts from the horizon, 180 on the
// reflection build's scale from the nadir (its 90 would stand the mirror upright in the wind).
void AutoWindMode() {
    if (ModeCode() != AUTO_WIND_MODE) {
        AutoModeFunction = AutoModeSwitch;
        return;
    }
    Axis0ToAndHoldAxis1(ELEVATION_AT_ZENITH);
}

void AutoBatSOCLowMode() {
    if (ModeCode() != AUTO_BATSOCLOW_MODE) {
        AutoModeFunction = AutoModeSwitch;
        return;
    }
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 0;
    if (gv.SpecialCheck.BatSocLowAllowMotorRunToNightDockFlag == 1) {
        gv.WorkMode.Target = static_cast<float>(gv.ConfigPara.BackAngle);
    }
    HoldAxis1();
    gv.Motor[0].MotorEnable = 1;
    gv.Motor[1].MotorEnable = 0;
}

void AutoAIMode() {
    if (ModeCode() != AUTO_AI_MODE) {
        AutoModeFunction = AutoModeSwitch;
        return;
    }
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 0;
    gv.Motor[1].NeedLeadAngle = 0;

    if (gv.SpecialCheck.Remote.PitchTargetAngleFlag == 1) {
        const float p = gv.AIPara.AIRemoteAngle;
        if (p < gv.ConfigPara.ESoftLimitAngle + 1.0f || p > gv.ConfigPara.WSoftLimitAngle - 1.0f) {
            gv.WorkMode.Target = Axis0Actual();  // out of range: stop axis 0 where it is
        } else {
            gv.WorkMode.Target = p;
            gv.Motor[0].MotorEnable = 1;
        }
        gv.SpecialCheck.Remote.PitchTargetAngleFlag = 0;
    }
    if (gv.SpecialCheck.Remote.AzimuthTargetAngleFlag == 1) {
        const float q = gv.AIPara.AIRemoteAngle2;
        const float lo = static_cast<float>(gv.ConfigPara.StartAzimuthSoftLimitAngle) + 1.0f;
        const float hi = static_cast<float>(gv.ConfigPara.EndAzimuthSoftLimitAngle) - 1.0f;
        if (lo <= q && q <= hi) {  // out of range: ignored
            gv.WorkMode.Target2 = q;
            gv.Motor[1].MotorEnable = 1;
        }
        gv.SpecialCheck.Remote.AzimuthTargetAngleFlag = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Protective groups

void HailMode() {
    if (ModeCode() != HAIL_MODE) {
        WorkModeFunction = IdelMode;
        return;
    }
    Axis0ToAndHoldAxis1(0.0f);
}

void EmerAvoidMode() {
    if (ModeCode() != EMERGENCY_AVOID_MODE) {
        WorkModeFunction = IdelMode;
        return;
    }
    Axis0ToAndHoldAxis1(ELEVATION_AT_ZENITH);
}

// ---------------------------------------------------------------------------------------------
// Manual and service groups

namespace {

// Manual azimuth moves: axis 0 held, axis 1 to an absolute bearing or a soft limit.
void ManualAzimuthTo(float bearing) {
    GlobalVariable.WorkMode.Target = Axis0Actual();
    GlobalVariable.Motor[0].MotorEnable = 0;
    GlobalVariable.WorkMode.Target2 = bearing;
    GlobalVariable.Motor[1].MotorEnable = 1;
}

// Manual elevation moves: axis 1 held.
void ManualElevationTo(float angle) {
    GlobalVariable.WorkMode.Target = angle;
    GlobalVariable.Motor[0].MotorEnable = 1;
    GlobalVariable.WorkMode.Target2 = Axis1Actual();
    GlobalVariable.Motor[1].MotorEnable = 0;
}

}  // namespace

void ManualMode() {
    if (ModeGroup() != MANUAL_MODE) {
        WorkModeFunction = IdelMode;
        return;
    }
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 0;
    gv.Motor[1].NeedLeadAngle = 0;

    // The enables are written on every pass: moving from one manual code to another does not
    // pass through the dispatcher, which would otherwise have cleared them.
    switch (ModeCode()) {
        case MANUAL_EAST_MODE:
            ManualAzimuthTo(90.0f);
            break;
        case MANUAL_WEST_MODE:
            ManualAzimuthTo(270.0f);
            break;
        case MANUAL_SOUTH_MODE:
            ManualAzimuthTo(180.0f);
            break;
        case MANUAL_NORTH_MODE:
            ManualAzimuthTo(0.0f);
            break;
        case MANUAL_CLKWISE_MODE:
            ManualAzimuthTo(static_cast<float>(gv.ConfigPara.EndAzimuthSoftLimitAngle));
            break;
        case MANUAL_ANTICLKWISE_MODE:
            ManualAzimuthTo(static_cast<float>(gv.ConfigPara.StartAzimuthSoftLimitAngle));
            break;
        case MANUAL_HORIZONTOL_MODE:
            ManualElevationTo(ELEVATION_AT_ZENITH);
            break;
        case MANUAL_VERTICAL_MODE:
            ManualElevationTo(gv.ConfigPara.ESoftLimitAngle);
            break;
        default:  // MANUAL_MODE and the other manual codes: both axes stopped
            DisableBothAxes();
            break;
    }
}

void MaintenanceMode() {
    if (ModeCode() != MAINTENANCE_MODE) {
        WorkModeFunction = IdelMode;
        return;
    }
    Axis0ToAndHoldAxis1(ELEVATION_AT_ZENITH);
}

void CleanMode() {
    if (ModeCode() != CLEAN_MODE) {
        WorkModeFunction = IdelMode;
        return;
    }
    auto& gv = GlobalVariable;
    const auto& cfg = gv.ConfigPara;
    gv.Motor[0].NeedLeadAngle = 0;
    gv.Motor[1].NeedLeadAngle = 0;

    const float dock = static_cast<float>(cfg.CleaningDockAngle);
    if (dock < cfg.ESoftLimitAngle + 1.0f || dock > cfg.WSoftLimitAngle - 1.0f) {
        gv.WorkMode.Target = Axis0Actual();  // dock outside the soft limits: stay put
    } else {
        gv.WorkMode.Target = dock;
        gv.Motor[0].MotorEnable = 1;
    }

    const uint16_t dock_az = cfg.CleaningDockAzimuthAngle;
    if (cfg.StartAzimuthSoftLimitAngle <= dock_az && dock_az <= cfg.EndAzimuthSoftLimitAngle) {
        gv.WorkMode.Target2 = static_cast<float>(dock_az);
        gv.Motor[1].MotorEnable = 1;
    } else {
        gv.WorkMode.Target2 = Axis1Actual();
    }
}

void AngleCalibrationMode() {
    if (ModeCode() != ANGLE_CALIBRATION_MODE) {
        delay_count = 0;
        WorkModeFunction = IdelMode;
        return;
    }
    auto& gv = GlobalVariable;
    gv.Motor[0].NeedLeadAngle = 0;
    gv.Motor[0].MotorEnable = 0;

    if (++delay_count < CALIBRATION_SETTLE_PASSES) return;
    delay_count = 0;

    // The mirror has been set to exactly 90 degrees by hand: the offset is what the reading
    // lacks, accepted only within +-10 degrees.
    if (!gv.WarningAndFault.T0AngleNoChange && !gv.WarningAndFault.T0AngleSensorNoCom) {
        const float c = 90.0f - Axis0Actual() + gv.ConfigPara.AngleCorrectionValue;
        gv.ConfigPara.AngleCorrectionValue = (c > -10.0f && c < 10.0f) ? c : 0.0f;
        gv.WriteFlag.ConfigParaWrite = 1;
    }
    gv.WorkMode.WorkMode = STOP_MODE;  // one calibration per selection
}

// ---------------------------------------------------------------------------------------------

void WorkmodeControlTask(void* p_arg) {
    (void)p_arg;
    WorkModeInit();
    for (;;) {
        WorkModeMg(GlobalVariable.WorkMode.SystemStatus);
        OSTimeDly(TASK_PERIOD);
    }
}

uint8_t ShowState;
