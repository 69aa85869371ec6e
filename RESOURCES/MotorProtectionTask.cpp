// Motor protection: the fault detectors of the two axes and the protection task.
#include "MotorProtection.h"

#include <cmath>

#include "AxisTravel.h"
#include "GlobalDefine.h"
#include "MotDriver.h"
#include "MotorControl.h"
#include "WorkModeManager.h"
#include "app_tasks.h"
#include "log.h"
#include "platform.h"

namespace {

constexpr INT32U PROTECTION_TASK_PERIOD = 50;
constexpr uint8_t SOFT_LIMIT_PASSES = 50;        // outside by 2 degrees for more passes: fault
constexpr float SOFT_LIMIT_MARGIN = 2.0f;        // degrees beyond a limit before counting
constexpr float SOFT_LIMIT_CLEAR_MARGIN = 1.0f;  // degrees inside both limits to clear
constexpr uint16_t WINDOW_REFERENCE_PASS = 5;    // the reference angle is that of pass 4
constexpr uint16_t REVERSE_CHECK_PASSES = 400;   // 20 s of drive
constexpr uint16_t NO_CHANGE_PASSES = 900;       // 45 s of drive
constexpr float REVERSE_DEGREES = 0.5f;
constexpr float NO_CHANGE_DEGREES = 1.0f;
constexpr int OVER_CURRENT_LEVELS = 10;
constexpr uint16_t WIND_SPEED_FOR_WIND_THRESHOLD = 10;

// Bits of fault word 0 (the axis's word: WarningAndFault or WarningAndFault2).
constexpr uint32_t BIT_OVER_CURRENT = 1u << 0;
constexpr uint32_t BIT_REVERSED = 1u << 1;
constexpr uint32_t BIT_E_SOFT_LIMIT = 1u << 2;
constexpr uint32_t BIT_W_SOFT_LIMIT = 1u << 3;
constexpr uint32_t BIT_ANGLE_NO_CHANGE = 1u << 5;
constexpr uint32_t BIT_DRIVER = 1u << 7;

// Soft-limit detector.
uint8_t soft_limit_count = 0;

// Brake episodes already recorded, per limit. While a target lies beyond a limit the control
// loop asks to drive on after every stop and the brake stops it again, pass after pass; one
// record per episode keeps that from flooding the log. An episode ends once the angle is back
// inside the limit by the margin that clears a soft-limit fault.
bool w_brake_logged = false;
bool e_brake_logged = false;

// Over-current detector.
float DynamicMotorOverCurrentValue = 0.0f;
uint16_t motor_over_current_count[OVER_CURRENT_LEVELS];

// No-movement windows: [0] elevation, [1] azimuth.
struct MoveWindow {
    float pre_angle;
    uint16_t east_delay_count;
    uint16_t west_delay_count;
};
MoveWindow move_window[2];

// Unsigned conversion for a log field: negative and not-a-number give 0, too large saturates
// (a float beyond the integer range must not reach an undefined conversion).
uint32_t ToUnsigned(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

uint16_t Saturate16(uint32_t v) {
    return v > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(v);
}

// Sets or clears fault bits in word 0 indivisibly with respect to the other tasks and
// interrupts that change the same word; true when the bits changed.
bool ChangeFault(WarningAndFaultDef& w, uint32_t mask, bool on) {
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    const uint32_t before = w.Word[0];
    w.Word[0] = on ? (before | mask) : (before & ~mask);
    OS_EXIT_CRITICAL();
    return on ? (before & mask) != mask : (before & mask) != 0;
}

bool IsSet(const WarningAndFaultDef& w, uint32_t mask) {
    return (w.Word[0] & mask) != 0;
}

void Raise(WarningAndFaultDef& w, uint32_t mask, uint16_t log_type) {
    if (!IsSet(w, mask) && ChangeFault(w, mask, true)) Log_AddErrorAlarm(log_type, LOG_ERR_OCCUR);
}

void Recover(WarningAndFaultDef& w, uint32_t mask, uint16_t log_type) {
    if (IsSet(w, mask) && ChangeFault(w, mask, false)) Log_AddErrorAlarm(log_type, LOG_ERR_RECOVER);
}

// Thresholds G1..G10 (mA) and times T1..T10 (ms) of the stored configuration.
uint16_t& LevelValue(ConfigParaDef& c, int k) {
    uint16_t* const values[OVER_CURRENT_LEVELS] = {
        &c.MotorOverCurrentValueG1, &c.MotorOverCurrentValueG2, &c.MotorOverCurrentValueG3,
        &c.MotorOverCurrentValueG4, &c.MotorOverCurrentValueG5, &c.MotorOverCurrentValueG6,
        &c.MotorOverCurrentValueG7, &c.MotorOverCurrentValueG8, &c.MotorOverCurrentValueG9,
        &c.MotorOverCurrentValueG10};
    return *values[k];
}

uint16_t LevelTime(const ConfigParaDef& c, int k) {
    const uint16_t times[OVER_CURRENT_LEVELS] = {
        c.MotorOverCurrentTimeG1, c.MotorOverCurrentTimeG2, c.MotorOverCurrentTimeG3,
        c.MotorOverCurrentTimeG4, c.MotorOverCurrentTimeG5, c.MotorOverCurrentTimeG6,
        c.MotorOverCurrentTimeG7, c.MotorOverCurrentTimeG8, c.MotorOverCurrentTimeG9,
        c.MotorOverCurrentTimeG10};
    return times[k];
}

// One pass of a no-movement window. Returns the direction driven (0 none, 1 east, 2 west)
// and whether the window has just ended (`ended`, with the movement since its reference).
struct WindowPass {
    uint8_t dir;
    uint16_t count;  // passes of drive in this direction, this window
    bool ended;
    float moved;  // reference angle minus present angle when the window ended
};

WindowPass StepWindow(MoveWindow& w, uint8_t dir, float angle) {
    WindowPass r{dir, 0, false, 0.0f};
    if (dir != MotorDirEast && dir != MotorDirWest) {
        w.east_delay_count = 0;
        w.west_delay_count = 0;
        return r;
    }
    uint16_t& count = dir == MotorDirEast ? w.east_delay_count : w.west_delay_count;
    (dir == MotorDirEast ? w.west_delay_count : w.east_delay_count) = 0;
    ++count;
    if (count < WINDOW_REFERENCE_PASS) w.pre_angle = angle;
    r.count = count;
    r.moved = w.pre_angle - angle;
    if (count > NO_CHANGE_PASSES) {
        count = 0;
        r.ended = true;
    }
    return r;
}

}  // namespace

void DetectSoftLimit(void) {
    GlobalVariableDef& g = GlobalVariable;
    const float a = AxisTravelAngle(0);
    const float e = g.ConfigPara.ESoftLimitAngle;
    const float w = g.ConfigPara.WSoftLimitAngle;
    if (a > w + SOFT_LIMIT_MARGIN || a < e - SOFT_LIMIT_MARGIN) {
        if (++soft_limit_count > SOFT_LIMIT_PASSES) {
            soft_limit_count = SOFT_LIMIT_PASSES + 2;
            if (a > w + SOFT_LIMIT_MARGIN)
                Raise(g.WarningAndFault, BIT_W_SOFT_LIMIT, LOG_ERR_T0_WSOFT_LIMIT);
            else
                Raise(g.WarningAndFault, BIT_E_SOFT_LIMIT, LOG_ERR_T0_ESOFT_LIMIT);
        }
    } else if (e + SOFT_LIMIT_CLEAR_MARGIN < a && a < w - SOFT_LIMIT_CLEAR_MARGIN) {
        soft_limit_count = 0;
        Recover(g.WarningAndFault, BIT_E_SOFT_LIMIT, LOG_ERR_T0_ESOFT_LIMIT);
        Recover(g.WarningAndFault, BIT_W_SOFT_LIMIT, LOG_ERR_T0_WSOFT_LIMIT);
    }
}

void DetectMotorSoftLimitBrake(void) {
    GlobalVariableDef& g = GlobalVariable;
    MotorDef& m = g.Motor[0];
    const float a = AxisTravelAngle(0);
    const bool past_w = a > g.ConfigPara.WSoftLimitAngle && m.MotorControlDir == MotorDirWest;
    const bool past_e = a < g.ConfigPara.ESoftLimitAngle && m.MotorControlDir == MotorDirEast;
    if (a < g.ConfigPara.WSoftLimitAngle - SOFT_LIMIT_CLEAR_MARGIN) w_brake_logged = false;
    if (a > g.ConfigPara.ESoftLimitAngle + SOFT_LIMIT_CLEAR_MARGIN) e_brake_logged = false;
    if (past_w || past_e) {
        MotorStop(0);
        bool& logged = past_w ? w_brake_logged : e_brake_logged;
        if (!logged) {
            Log_AddSysInterEvent(past_w ? LOG_EVT_W_LIMIT_BRAKE : LOG_EVT_E_LIMIT_BRAKE,
                                 g.ConfigPara.MotorOrientation,
                                 static_cast<int32_t>(ToUnsigned(a) & 0xFFFFu), 0);
            logged = true;
        }
        m.MotorNeedBrakeAtSoftLimit = 1;
    } else {
        m.MotorNeedBrakeAtSoftLimit = 0;
    }
}

void DetectOverCurrent(void) {
    GlobalVariableDef& g = GlobalVariable;
    ConfigParaDef& c = g.ConfigPara;
    const bool wind = g.WorkMode.WorkMode == AUTO_WIND_MODE || g.VarFlag.nocom == 1 ||
                      g.Weather.RemoteWindSpeed >= WIND_SPEED_FOR_WIND_THRESHOLD;
    DynamicMotorOverCurrentValue = wind ? WIND_MODE_OVER_CURRENT_A : c.MotorOverCurrentValue;
    g.SpecialCheck.WindModeMotorOverCurrent = Saturate16(ToUnsigned(DynamicMotorOverCurrentValue));
    // A base beyond the 16-bit field saturates rather than wrapping round to a small threshold.
    const uint16_t g1 = Saturate16(ToUnsigned(DynamicMotorOverCurrentValue * 1000.0f));
    c.MotorOverCurrentValueG1 = g1;
    c.MotorOverCurrentValueG2 = Saturate16(uint32_t{g1} + 1000u);
    c.MotorOverCurrentValueG3 = Saturate16(uint32_t{g1} + 2000u);

    // The driver's average follows the load from its 600th commutation on, in the speed-up as
    // well as at run speed: a motor labouring below its run speed is counted too.
    if (g.Motor[0].MotorRunningState == 0 && mci[0].threadState != RUN) {
        for (uint16_t& n : motor_over_current_count) n = 0;
        return;
    }
    const float amps = std::fabs(g.Motor[0].Motorcurrent);
    if (!(amps >= c.MotorOverCurrentValueG1 / 1000.0f)) return;
    int highest = -1;
    for (int k = OVER_CURRENT_LEVELS - 1; k >= 0 && highest < 0; --k) {
        const uint16_t level = LevelValue(c, k);
        if (level != 0 && amps >= level / 1000.0f) highest = k;
    }
    for (int k = 0; k <= highest; ++k)
        if (motor_over_current_count[k] < 0xFFFFu) ++motor_over_current_count[k];
    for (int k = OVER_CURRENT_LEVELS - 1; k >= 0; --k) {
        // A level of 0 is switched off: its count must not trip on its time of 0.
        if (LevelValue(c, k) == 0) continue;
        if (motor_over_current_count[k] > LevelTime(c, k) / 50u) {
            for (uint16_t& n : motor_over_current_count) n = 0;
            Raise(g.WarningAndFault, BIT_OVER_CURRENT, LOG_ERR_T0_OVER_CURRENT);
            break;
        }
    }
}

void DetectMotorReverseAngleNoChange(void) {
    GlobalVariableDef& g = GlobalVariable;
    MoveWindow& w = move_window[0];
    const WindowPass p = StepWindow(w, g.Motor[0].MotorActualDir, AxisTravelAngle(0));
    if (p.dir != MotorDirEast && p.dir != MotorDirWest) return;
    if (p.count > REVERSE_CHECK_PASSES) {
        // East should lower the angle, west raise it.
        const bool wrong_way =
            p.dir == MotorDirEast ? p.moved < -REVERSE_DEGREES : p.moved > REVERSE_DEGREES;
        if (wrong_way) {
            if (!IsSet(g.WarningAndFault, BIT_REVERSED)) {
                Raise(g.WarningAndFault, BIT_REVERSED, LOG_ERR_T0_REVERSE);
                g.ConfigPara.MotorOrientation = g.ConfigPara.MotorOrientation == 0 ? 1 : 0;
                g.WriteFlag.ConfigParaWrite = 1;
            }
        } else {
            Recover(g.WarningAndFault, BIT_REVERSED, LOG_ERR_T0_REVERSE);
        }
    }
    if (p.ended) {
        if (std::fabs(p.moved) > NO_CHANGE_DEGREES)
            Recover(g.WarningAndFault, BIT_ANGLE_NO_CHANGE, LOG_ERR_T0_ANGLE_NO_CHANGE);
        else
            Raise(g.WarningAndFault, BIT_ANGLE_NO_CHANGE, LOG_ERR_T0_ANGLE_NO_CHANGE);
    }
}

void DetectMotorReverseAngleNoChange2(void) {
    GlobalVariableDef& g = GlobalVariable;
    const WindowPass p = StepWindow(move_window[1], g.Motor[1].MotorActualDir, AxisTravelAngle(1));
    // Both motors take their sense from the one mounting setting, which a reversal found on the
    // elevation flips: an azimuth wired the other way then runs away from its target. It is
    // stopped with its own reversal bit and recorded; the setting is left to the elevation's
    // detector, as flipping it here would reverse a healthy elevation.
    if (p.count > REVERSE_CHECK_PASSES && !IsSet(g.WarningAndFault2, BIT_REVERSED)) {
        const bool wrong_way =
            p.dir == MotorDirEast ? p.moved < -REVERSE_DEGREES : p.moved > REVERSE_DEGREES;
        if (wrong_way && ChangeFault(g.WarningAndFault2, BIT_REVERSED, true)) {
            Log_AddSysInterEvent(LOG_EVT_MOTOR_REVERSE_ALARM, 1, g.ConfigPara.MotorOrientation,
                                 static_cast<int32_t>(p.dir));
        }
    }
    if (!p.ended) return;
    if (std::fabs(p.moved) > NO_CHANGE_DEGREES) {
        Recover(g.WarningAndFault2, BIT_ANGLE_NO_CHANGE, LOG_ERR_T1_ANGLE_NO_CHANGE);
    } else if (!IsSet(g.WarningAndFault2, BIT_ANGLE_NO_CHANGE)) {
        ChangeFault(g.WarningAndFault2, BIT_ANGLE_NO_CHANGE, true);
        ChangeFault(g.WarningAndFault, BIT_ANGLE_NO_CHANGE, true);
        Log_AddErrorAlarm(LOG_ERR_T1_ANGLE_NO_CHANGE, LOG_ERR_OCCUR);
    }
}

void DetectDriverAlarm(void) {
    GlobalVariableDef& g = GlobalVariable;
    // The driver keeps its alarm until the next start, which the control loop does not make
    // while the bit stands.
    if (mci[0].alarm != 0) Raise(g.WarningAndFault, BIT_DRIVER, LOG_ERR_T0_DRIVER);
    if (mci[1].alarm != 0) ChangeFault(g.WarningAndFault2, BIT_DRIVER, true);
}

void MotorProtectionPass(void) {
    DetectSoftLimit();
    DetectOverCurrent();
    DetectMotorReverseAngleNoChange();
    DetectMotorReverseAngleNoChange2();
    DetectDriverAlarm();
}

void MotorProtectionTask(void*) {
    for (;;) {
        MotorProtectionPass();
        OSTimeDly(PROTECTION_TASK_PERIOD);
    }
}

void MotorProtection_Reset(void) {
    soft_limit_count = 0;
    w_brake_logged = false;
    e_brake_logged = false;
    DynamicMotorOverCurrentValue = 0.0f;
    for (uint16_t& n : motor_over_current_count) n = 0;
    for (MoveWindow& w : move_window) w = MoveWindow{};
}
