// The angle and sampling tasks: they keep the measured state of the mirror current for the
// control loop. The angle task turns the latest sensor readings into the two axis angles and
// then lets the soft-limit brake look at them; the sampling task takes the analog measurements
// and advances the angle sensors' pollers by one step.
#include "ADCSensor.h"
#include "AxisTravel.h"
#include "MotorProtection.h"
#include "GlobalDefine.h"
#include "ModbusFrame.h"
#include "app_tasks.h"
#include "platform.h"

namespace {

constexpr INT32U kAnglePeriod = 20;
constexpr INT32U kSamplingPeriod = 50;

// The board has no battery measurement in use: the values are measured, then replaced by
// fixed ones so that nothing downstream acts on a reading of an absent part.
constexpr float kBatteryVoltageAtStart = 2500.0f;
constexpr float kBatteryPlaceholder = 25.0f;

void measure(bool first) {
    PowerParaDef& power = GlobalVariable.PowerPara;
    Get_ADC2_Value();
    GetBat_Voltage(&power.BatteryVoltage);
    if (first) power.BatteryVoltage = kBatteryVoltageAtStart;
    GetBAT_Temperature(&power.BatteryTemperature);
    if (first) power.BatteryTemperature = kBatteryPlaceholder;
    GetM0_Current(&GlobalVariable.Motor[0].Motorcurrent);
    GetM1_Current(&GlobalVariable.Motor[1].Motorcurrent);
    GetHighSideCurrent(&power.HighSideCurrent);
    GetBoardTemp(&GlobalVariable.Tmp.BoardTmp);
    GetAC24V_Voltage(&power.AC24VVoltage);
    power.PVBuckerVoltage = power.AC24VVoltage;
}

}  // namespace

void AngleMangement(void*) {
    for (;;) {
        compass_read_angle(nullptr, &GlobalVariable.Motor[0].ActualAngle,
                           &GlobalVariable.Motor[1].ActualAngle);
        AxisTravel_Update();
        DetectMotorSoftLimitBrake();
        OSTimeDly(kAnglePeriod);
    }
}

void Sampling(void*) {
    Adc2_Init();
    measure(true);
    // The 12 V supply is measured once, at start.
    GetDC12Valtage(&GlobalVariable.PowerPara.DC12VVoltage);
    for (;;) {
        OSTimeDly(kSamplingPeriod);
        measure(false);
        GlobalVariable.PowerPara.BatteryVoltage = kBatteryPlaceholder;
        GlobalVariable.PowerPara.BatteryTemperature = kBatteryPlaceholder;
        query_compass();
    }
}
