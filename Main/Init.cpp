// Start-up parameter handling.
//
// Order at every start: identity numbers, the stored configuration (or the defaults when none is
// stored), the range checks of the later-added fields, the forced values, the stored work mode,
// and the start-up rules that follow from them. Nothing here writes to flash: the live values
// reach the store with the next configuration save.
#include "Init.h"

#include <cstdint>

#include "GlobalDefine.h"
#include "FlashStorageHAL.h"
#include "log.h"

namespace {

ConfigParaDef& Cfg() {
    return GlobalVariable.ConfigPara;
}

// Inclusive range check on a stored value. A record written by a firmware that did not yet
// have the field carries the erased value 0xFFFF (0xFFFFFFFF) there.
template <typename T>
void KeepInRange(T& field, T low, T high, T replacement) {
    if (field < low || field > high) field = replacement;
}

// Fixed identity numbers of one build.
void SetFixedPara(uint16_t device_type, uint16_t version2) {
    FixedParaDef& fixed = GlobalVariable.FixePara;
    fixed.DeviceType = device_type;
    fixed.Version1 = static_cast<uint16_t>(device_type * 256u);
    fixed.Version2 = version2;
    fixed.DeviceEdition = static_cast<uint16_t>(version2 & 0xFF00u);
    // ProtocolVersion is never set.
}

}  // namespace

void FixedParaInit(void) {
#if defined(PORTVANE)
    SetFixedPara(25, 508);
#elif ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
    SetFixedPara(25, 717);
#elif ALGORITHMS == TUBE_SENSOR
    SetFixedPara(28, 968);
#else
    SetFixedPara(28, 779);
#endif
}

void ConfigParaInit(void) {
    ConfigParaDef& c = Cfg();
    c.UseFlag = 0x5A5A;
    c.AngleCorrectionValue = 0.0f;
    c.Longitude = 118.122734f;  // bits 0x42EC3ED7
    c.Latitude = 31.1006927f;   // bits 0x41F8CE38
    c.TimeZone = CONFIG_DEFAULT_TIME_ZONE;
    c.EWTracingAccuracy = 0.2f;
    c.ComID = 1;
    c.MotorOverCurrentValue = 6.0f;
    c.PVModuleWidth = 1.95f;
    c.PostSpacing = 4.4f;
    c.TerrainSlope = 0.0f;
    c.TerrainSlopeEvening = 0.0f;
    c.ESoftLimitAngle = 0.0f;
    c.WSoftLimitAngle = W_SOFT_LIMIT_MAX;  // one degree past the zenith: 91, 181 in reflection
    c.BackAngle = 90;
    c.EWindProtectionAngle = 90;
    c.WWindProtectionAngle = 90;
    c.CleaningDockAngle = 45;
    c.MotorOrientation = 0;
    c.RS485Enable = 0;
    c.NoComEnable = 0;
    c.HeatEnable = 1;
    c.Lora_manufactor = 0;
    c.Battery_Low_TriggerValue = 2260;
    c.Battery_Low_RecoveryValue = 2290;
    c.Battery_Empty_TriggerValue = 2200;
    c.Battery_Empty_RecoveryValue = 2260;
    c.LogEnable = 0;
    c.SouthNorthShiftAngle = 0;
    c.FacingWindStopFunction_Enable = 1;
    c.EFacingWindAngle = 87;
    c.WFacingWindAngle = 93;
    c.BatteryHighTempProtectTriggerValue = 80;
    c.BatteryHighTempProtectExitValue = 80;
    c.BatSocLowRunBackWaitTime = 15;
    c.EnAnyAngleCalibrationFuncSwitch = 0;
    c.LostComm_BatsocLow_TargetAngle = 90;
    c.AngleUnstableCheckValueRegion = 10;
    // Outside the start-up range on purpose: the first range check turns it into 3000.
    c.Heliostat_AzimuthAngle_To_Tower = 75;
    c.Heliostat_Distance_To_TowerBottom_Plus100 = 23500;
    c.Tower_Height_Plus100 = 2570;
    c.QueryActionIntervalSecs = 2;
    c.CleaningDockAzimuthAngle = 90;
    c.NoCommRunProtectWaitTime = 30;
    c.AzimuthAngleCorrectionValue = 0;
    c.ELVAngleCorrectionValue = 0;
    c.StartAzimuthSoftLimitAngle = 5;
    c.EndAzimuthSoftLimitAngle = 355;
#if defined(PORTVANE)
    // The communication board has no store and no range checks: these stand as written.
    c.Latitude = 30.0f;
    c.Longitude = 121.0f;
    c.EWTracingAccuracy = 2.0f;
    c.ESoftLimitAngle = 30.0f;
    c.WSoftLimitAngle = 90.0f;
    c.Battery_Low_TriggerValue = 2560;
    c.Battery_Low_RecoveryValue = 2690;
    c.Battery_Empty_RecoveryValue = 2560;
    c.BatteryHighTempProtectTriggerValue = 57;
    c.BatteryHighTempProtectExitValue = 54;
    c.Heliostat_AzimuthAngle_To_Tower = 30;
    c.Heliostat_Distance_To_TowerBottom_Plus100 = 10000;
    c.Tower_Height_Plus100 = 21000;
    c.CleaningDockAzimuthAngle = 180;
#endif
    // The fields forced at every start have their default value there.
    ConfigParaPartialInit();
}

// ---------------------------------------------------------------------------------------------
// Start-up range checks

void RedefineSouthNorthAngleFromExtFlash(void) {
    const int shift = Cfg().SouthNorthShiftAngle;
    const int magnitude = shift < 0 ? -shift : shift;
    if (magnitude > MAXABS_SOUTHNORTHSHIFTANGLE_PLUS100) Cfg().SouthNorthShiftAngle = 0;
}

void RedefineFacingWindStopFunctionFromExtFlash(void) {
    KeepInRange<uint16_t>(Cfg().FacingWindStopFunction_Enable, 0, 1, 1);
}

void RedefineFacingWindAngle(void) {
    KeepInRange<uint16_t>(Cfg().EFacingWindAngle, 30, 150, 87);
    KeepInRange<uint16_t>(Cfg().WFacingWindAngle, 30, 150, 93);
}

void BatteryNoChargeHighTemperature_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().BatteryHighTempProtectTriggerValue, 25, 80, 80);
}

void BatteryChargeLowTemperature_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().BatteryHighTempProtectExitValue, 25, 80, 80);
}

void Battery_Low_TriggerValue_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().Battery_Low_TriggerValue, 1800, 2940, 2360);
}

void Battery_Low_RecoveryValue_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().Battery_Low_RecoveryValue, 1800, 2940, 2390);
}

void Battery_Empty_TriggerValue_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().Battery_Empty_TriggerValue, 1800, 2940, 2200);
}

void Battery_Empty_RecoveryValue_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().Battery_Empty_RecoveryValue, 1800, 2940, 2360);
}

void BatSocLowRunBackWaitTime_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().BatSocLowRunBackWaitTime, 0, 120, 15);
}

void Heliostat_AzimuthAngle_To_Tower_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().Heliostat_AzimuthAngle_To_Tower, 500, 35500, 3000);
}

void Heliostat_Distance_To_TowerBottom_InitAddedInterFlashPara(void) {
    KeepInRange<uint32_t>(Cfg().Heliostat_Distance_To_TowerBottom_Plus100, 1,
                          MAX_DISTANCE_BETWEEN_HELIOSTAT_AND_TOWER * 100u, 10000);
}

void Tower_Height_InitAddedInterFlashPara(void) {
    KeepInRange<uint32_t>(Cfg().Tower_Height_Plus100, 1, MAX_TOWER_HIGHT * 100u, 21000);
}

void QueryActionIntervalSecs_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().QueryActionIntervalSecs, 1, 60, 2);
}

void CleanDockAzimuthAngle_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().CleaningDockAzimuthAngle, 5, 355, 90);
}

void EnAnyAngleCalibrationFuncSwitch_InitAddedInterFlashPara(void) {
    if (Cfg().EnAnyAngleCalibrationFuncSwitch != 1) Cfg().EnAnyAngleCalibrationFuncSwitch = 0;
}

void RWLostComm_BatsocLow_TargetAngle_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().LostComm_BatsocLow_TargetAngle, 30, 150, 90);
}

void AngleUnstableCheckValueRegion_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().AngleUnstableCheckValueRegion, 0, 100, 10);
}

void NoCommRunProtectWaitTime_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().NoCommRunProtectWaitTime, 15, 240, 30);
}

// The zero offsets of the angle sensors may take any value.
void AzimuthAngleCorrectionValue_InitAddedInterFlashPara(void) {}

void ELVAngleCorrectionValue_InitAddedInterFlashPara(void) {}

void StartAzimuthSoftLimitAngle_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().StartAzimuthSoftLimitAngle, 5, 355, 5);
}

void EndAzimuthSoftLimitAngle_InitAddedInterFlashPara(void) {
    KeepInRange<uint16_t>(Cfg().EndAzimuthSoftLimitAngle, 5, 355, 355);
}

// The upper soft limit of axis 0 lies at most one degree past the zenith on this build's scale.
#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
// Firmware before this one took an upper soft limit of at most 91 on this build's scale, where
// it keeps the mirror's normal within a degree of the horizontal and the mirror can follow no
// sun: every stored record carries such a value (91 unless a master lowered it). It becomes the
// limit one degree past the zenith; so does a value beyond it or not a number.
void WSoftLimitAngle_InitAddedInterFlashPara(void) {
    const float w = Cfg().WSoftLimitAngle;
    if (!(w > 91.0f && w <= W_SOFT_LIMIT_MAX)) Cfg().WSoftLimitAngle = W_SOFT_LIMIT_MAX;
}
#else
// Firmware before this one took up to 150 through the compact pair 415, and a unit keeps what
// it took: with it the mirror would be driven past vertical. Such a value, or one that is not a
// number, becomes the limit one degree past the zenith.
void WSoftLimitAngle_InitAddedInterFlashPara(void) {
    if (!(Cfg().WSoftLimitAngle <= W_SOFT_LIMIT_MAX)) Cfg().WSoftLimitAngle = W_SOFT_LIMIT_MAX;
}
#endif

// A lower soft limit above the upper one (left so by an upper limit brought back under the
// zenith, or stored that way) would send the tracking target up to the lower limit, past the
// upper one: the lower limit falls back to its default, the horizon. Runs after the upper
// limit's check.
void ESoftLimitAngle_InitAddedInterFlashPara(void) {
    if (!(Cfg().ESoftLimitAngle <= Cfg().WSoftLimitAngle)) Cfg().ESoftLimitAngle = 0.0f;
}

void InitAddedInterFlashPara(void) {
    RedefineSouthNorthAngleFromExtFlash();
    RedefineFacingWindStopFunctionFromExtFlash();
    RedefineFacingWindAngle();
    BatteryNoChargeHighTemperature_InitAddedInterFlashPara();
    BatteryChargeLowTemperature_InitAddedInterFlashPara();
    Battery_Low_TriggerValue_InitAddedInterFlashPara();
    Battery_Low_RecoveryValue_InitAddedInterFlashPara();
    Battery_Empty_TriggerValue_InitAddedInterFlashPara();
    Battery_Empty_RecoveryValue_InitAddedInterFlashPara();
    BatSocLowRunBackWaitTime_InitAddedInterFlashPara();
    Heliostat_AzimuthAngle_To_Tower_InitAddedInterFlashPara();
    Heliostat_Distance_To_TowerBottom_InitAddedInterFlashPara();
    Tower_Height_InitAddedInterFlashPara();
    QueryActionIntervalSecs_InitAddedInterFlashPara();
    CleanDockAzimuthAngle_InitAddedInterFlashPara();
    EnAnyAngleCalibrationFuncSwitch_InitAddedInterFlashPara();
    RWLostComm_BatsocLow_TargetAngle_InitAddedInterFlashPara();
    AngleUnstableCheckValueRegion_InitAddedInterFlashPara();
    NoCommRunProtectWaitTime_InitAddedInterFlashPara();
    AzimuthAngleCorrectionValue_InitAddedInterFlashPara();
    ELVAngleCorrectionValue_InitAddedInterFlashPara();
    StartAzimuthSoftLimitAngle_InitAddedInterFlashPara();
    EndAzimuthSoftLimitAngle_InitAddedInterFlashPara();
    WSoftLimitAngle_InitAddedInterFlashPara();
    ESoftLimitAngle_InitAddedInterFlashPara();
}

// ---------------------------------------------------------------------------------------------

void ConfigParaPartialInit(void) {
    ConfigParaDef& c = Cfg();
    c.UpWindSpeed = 12;
    c.UpStartTime = 1;
    c.LowWindSpeed = 8;
    c.LowStopTime = 1;
    c.MotorOverCurrentValueG1 = 15000;
    c.MotorOverCurrentTimeG1 = 2000;
    c.MotorOverCurrentValueG2 = 16000;
    c.MotorOverCurrentTimeG2 = 1000;
    c.MotorOverCurrentValueG3 = 17000;
    c.MotorOverCurrentTimeG3 = 100;
    c.MotorOverCurrentValueG4 = 0;
    c.MotorOverCurrentTimeG4 = 0;
    c.MotorOverCurrentValueG5 = 0;
    c.MotorOverCurrentTimeG5 = 0;
    c.MotorOverCurrentValueG6 = 0;
    c.MotorOverCurrentTimeG6 = 0;
    c.MotorOverCurrentValueG7 = 0;
    c.MotorOverCurrentTimeG7 = 0;
    c.MotorOverCurrentValueG8 = 0;
    c.MotorOverCurrentTimeG8 = 0;
    c.MotorOverCurrentValueG9 = 0;
    c.MotorOverCurrentTimeG9 = 0;
    c.MotorOverCurrentValueG10 = 0;
    c.MotorOverCurrentTimeG10 = 0;
    c.Pid_CurrKp = 10;
    c.Pid_CurrKi = 2;
    c.Pid_CurrKd = 0;
    c.Pid_CurrSlope = 500;
    c.Pid_Target = 15000;
}

#if defined(PORTVANE)

// The communication board keeps nothing across a restart: defaults at every start.
void Init_Para(void) {
    FixedParaInit();
    ConfigParaInit();
}

#else

void Init_Para(void) {
    GlobalVariableDef& g = GlobalVariable;

    FixedParaInit();

    if (ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&g.ConfigPara),
                                CONFIG_PARA_HALFWORDS) != 0) {
        ConfigParaInit();
    }
    InitAddedInterFlashPara();
    ConfigParaPartialInit();

    if (ReadWorkModeFromFlash(reinterpret_cast<uint16_t*>(&g.WorkMode), WORK_MODE_HALFWORDS) != 0) {
        g.WorkMode.UseFlag = 0x5A5A;
        g.WorkMode.WorkMode = 0;  // stop
    }
    // A transfer never survives a restart (its packet flags are gone), but the work-mode record
    // may have been stored in the middle of one. Taking a stored state 3 at face value would
    // hand the boot loader an empty image and restart again at once, for ever; 1 or 2 would
    // erase the staging area or hold the axes for the transfer time-out.
    g.WorkMode.SystemStatus = 0;
    g.WorkMode.PreWorkMode = g.WorkMode.WorkMode;
    g.WorkMode.PreWorkModeTransition = g.WorkMode.WorkMode;

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
    ScanPreFirmwareInfo(&g.SpecialCheck.PreFWInfo_1, &g.SpecialCheck.PreFWInfo_2);
#endif

    if (SITE_PLACE_FIXED) {
        // The main configuration tracks at a fixed place. The stored record keeps its values
        // until the next configuration save writes these back.
        g.ConfigPara.Latitude = SITE_LATITUDE;
        g.ConfigPara.Longitude = SITE_LONGITUDE;
    }

    g.AIPara.PreAIRemoteAngle = g.AIPara.AIRemoteAngle;

    // Radio-module type: a high byte of 1 marks parameters that were never sent to the module.
    if ((g.ConfigPara.Lora_manufactor >> 8) == 1) {
        g.WriteFlag.LoraParaWrite = 1;
        g.ConfigPara.Lora_manufactor &= 0x00FF;
    }
    if (g.ConfigPara.Lora_manufactor > 1) g.ConfigPara.Lora_manufactor = 0;

    Log_Init();
}

#endif
