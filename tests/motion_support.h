// The axis settings the motion tests start from: soft limits 0..91°, the 0.2° dead band, an
// over-current base of 6 A with its grading times, both axes enabled.
#pragma once

#include "GlobalDefine.h"

namespace motion {

inline void default_axis_settings() {
    auto& g = GlobalVariable;
    auto& c = g.ConfigPara;
    c.ESoftLimitAngle = 0.0f;
    c.WSoftLimitAngle = 91.0f;
    c.EWTracingAccuracy = 0.2f;
    c.MotorOverCurrentValue = 6.0f;
    c.MotorOverCurrentTimeG1 = 2000;
    c.MotorOverCurrentTimeG2 = 1000;
    c.MotorOverCurrentTimeG3 = 100;
    g.Motor[0].MotorEnable = 1;
    g.Motor[1].MotorEnable = 1;
}

}  // namespace motion
