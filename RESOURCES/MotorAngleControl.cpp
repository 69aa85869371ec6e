#include "MotorAngleControl.h"

#include "AxisTravel.h"
#include "GlobalDefine.h"
#include "MotorControl.h"
#include "app_tasks.h"
#include "log.h"
#include "platform.h"

namespace {

constexpr INT32U AXIS_LOOP_PERIOD = 50;
constexpr float LIMIT_EVENT_MARGIN = 2.0f;  // degrees beyond a soft limit for a stop event

enum RunState : uint8_t { IDLE = 0, RUN_EAST = MotorDirEast, RUN_WEST = MotorDirWest };

struct Axis {
    uint8_t motor_control_state;
    uint16_t dir_sw_delay;
};
Axis axis[2];
uint16_t exceed_elimit_return_flag = 0;
uint16_t exceed_wlimit_return_flag = 0;

bool IsNumber(float v) {
    return v == v;
}

// Stop conditions of each axis: its own faults, the other axis's sensor and over-current
// faults, the elevation axis's no-movement fault (which the azimuth detector also raises), a
// disabled axis and the soft-limit brake.
bool MustStop(uint8_t id) {
    const GlobalVariableDef& g = GlobalVariable;
    const WarningAndFaultDef& own = id == 0 ? g.WarningAndFault : g.WarningAndFault2;
    const WarningAndFaultDef& other = id == 0 ? g.WarningAndFault2 : g.WarningAndFault;
    const MotorDef& m = g.Motor[id];
    return m.MotorEnable == 0 || own.T0AngleSensorNoCom || own.T0OverCurrent || own.T0Reversed ||
           own.T0HardLimit || own.T0Driver || g.WarningAndFault.T0AngleNoChange ||
           other.T0AngleSensorNoCom || other.T0OverCurrent || m.MotorNeedBrakeAtSoftLimit != 0;
}

void LogLimitEvent(uint16_t event) {
    Log_AddSysInterEvent(event, GlobalVariable.ConfigPara.MotorOrientation, 0, 0);
}

void EndRun(uint8_t id, Axis& s) {
    MotorStop(id);
    s.motor_control_state = IDLE;
    if (id != 0) return;
    const GlobalVariableDef& g = GlobalVariable;
    const float a = AxisTravelAngle(0);
    if (a > g.ConfigPara.WSoftLimitAngle + LIMIT_EVENT_MARGIN)
        LogLimitEvent(LOG_EVT_EXCEED_W_LIMIT_STOP);
    else if (a < g.ConfigPara.ESoftLimitAngle - LIMIT_EVENT_MARGIN)
        LogLimitEvent(LOG_EVT_EXCEED_E_LIMIT_STOP);
}

void AxisPass(uint8_t id) {
    GlobalVariableDef& g = GlobalVariable;
    MotorDef& m = g.Motor[id];
    Axis& s = axis[id];
    WarningAndFaultDef& faults = id == 0 ? g.WarningAndFault : g.WarningAndFault2;
    float& target = id == 0 ? g.WorkMode.Target : g.WorkMode.Target2;

    if (MustStop(id)) {
        MotorStop(id);
        s.motor_control_state = IDLE;
        m.MotorControlDir = 0;
        if (id == 0) {
            exceed_elimit_return_flag = 0;
            exceed_wlimit_return_flag = 0;
            // The axis must not resume towards the old target when the alarm clears.
            if (GetMotorNotRunAlarmFlag()) target = m.ActualAngle;
        }
    } else {
        // Both in terms of the axis's travel, so that an axis a hair below 0 is below a target
        // of 0 and not far above it.
        const float actual = AxisTravelAngle(id);
        const float goal = AxisTravelTarget(id, target);
        switch (s.motor_control_state) {
            case IDLE: {
                const float d = goal - actual;
                const float band = g.ConfigPara.EWTracingAccuracy;
                uint8_t want = 0;
                if (d > band)
                    want = MotorDirWest;
                else if (d < -band)
                    want = MotorDirEast;
                if (want != 0) {
                    m.MotorControlDir = want;
                    if (s.dir_sw_delay > AXIS_START_DELAY_PASSES) {
                        s.motor_control_state = want;
                        s.dir_sw_delay = 0;
                    } else {
                        ++s.dir_sw_delay;
                    }
                } else {
                    MotorStop(id);
                    s.motor_control_state = IDLE;
                    s.dir_sw_delay = 0;
                    m.MotorControlDir = 0;
                }
                break;
            }
            case RUN_EAST:
                // A run also ends when either angle is not a number: no comparison could
                // ever end it then.
                if (!IsNumber(goal) || !IsNumber(actual) || goal - actual >= 0.0f ||
                    faults.T0ESoftLimit) {
                    EndRun(id, s);
                } else {
                    MotorTurnEast(id);
                    if (id == 0 && faults.T0WSoftLimit && exceed_wlimit_return_flag == 0) {
                        LogLimitEvent(LOG_EVT_EXCEED_W_LIMIT_RETURN);
                        exceed_wlimit_return_flag = 1;
                    }
                }
                break;
            case RUN_WEST:
                if (!IsNumber(goal) || !IsNumber(actual) || actual - goal >= 0.0f ||
                    faults.T0WSoftLimit) {
                    EndRun(id, s);
                } else {
                    MotorTurnWest(id);
                    if (id == 0 && faults.T0ESoftLimit && exceed_elimit_return_flag == 0) {
                        LogLimitEvent(LOG_EVT_EXCEED_E_LIMIT_RETURN);
                        exceed_elimit_return_flag = 1;
                    }
                }
                break;
            default:
                MotorStop(id);
                s.motor_control_state = IDLE;
                break;
        }
    }
    m.MotorRunningState = GetMotorRunningState(id);
    m.MotorActualDir = GetMotorDirState(id);
}

}  // namespace

uint8_t GetMotorNotRunAlarmFlag(void) {
    const WarningAndFaultDef& w = GlobalVariable.WarningAndFault;
    if (w.BatError || w.BatNoCom || w.RemoteTimeError || w.RTCError || w.T0AngleNoChange ||
        w.T0AngleSensorNoCom || w.T0Driver || w.T0OverCurrent || w.EMSOpen || w.TimeLost)
        return 1;
    return w.BatSOCLow && GlobalVariable.SpecialCheck.BatSocLowAllowMotorRunToNightDockFlag == 0
               ? 1
               : 0;
}

void MotorAngleControlPass(void) {
    // The charger's termination bit is reported as set; nothing else writes the byte.
    GlobalVariable.PowerPara.ChargeState.Term = 1;
    AxisPass(0);
    AxisPass(1);
}

void MotorAngleControlTask(void*) {
    for (;;) {
        MotorAngleControlPass();
        OSTimeDly(AXIS_LOOP_PERIOD);
    }
}

void MotorAngleControl_Reset(void) {
    for (Axis& a : axis) a = Axis{};
    exceed_elimit_return_flag = 0;
    exceed_wlimit_return_flag = 0;
}
