// Start-up parameter handling: identity numbers, configuration defaults, the start-up range
// checks of the fields added to the stored configuration over time, the values forced at every
// start, and the whole start-up sequence `Init_Para`.
#pragma once

#include "GlobalDefine.h"

// Time zone of a unit that has no stored configuration (hours from universal time).
constexpr float CONFIG_DEFAULT_TIME_ZONE = 8.0f;

// The main configuration tracks at its plant's place: start-up puts it back over whatever was
// stored, and the registers refuse another one (acknowledged and dropped, as any refused value),
// which would hold only until the next start and then leave the controller at the plant's place
// under a time zone and clock a master set for the other one. The time zone is the master's.
#if !defined(PORTVANE) && ALGORITHMS == AUTO_BIAX_VERTICAL
constexpr bool SITE_PLACE_FIXED = true;
#else
constexpr bool SITE_PLACE_FIXED = false;
#endif
constexpr float SITE_LATITUDE = 31.2317066f;   // bits 0x41F9DA89
constexpr float SITE_LONGITUDE = 121.472641f;  // bits 0x42F2F1FE

// Identity and version numbers of this build.
void FixedParaInit(void);
// Every default of the configuration; fields without a default keep their value.
void ConfigParaInit(void);
// Replaces out-of-range values of the later-added fields (one check each, in this order).
void InitAddedInterFlashPara(void);
// Values forced at every start, whatever was stored.
void ConfigParaPartialInit(void);
// Loads or defaults the stored records, applies the start-up rules and opens the event log.
void Init_Para(void);

// The single checks run by InitAddedInterFlashPara.
void RedefineSouthNorthAngleFromExtFlash(void);
void RedefineFacingWindStopFunctionFromExtFlash(void);
void RedefineFacingWindAngle(void);
void BatteryNoChargeHighTemperature_InitAddedInterFlashPara(void);
void BatteryChargeLowTemperature_InitAddedInterFlashPara(void);
void Battery_Low_TriggerValue_InitAddedInterFlashPara(void);
void Battery_Low_RecoveryValue_InitAddedInterFlashPara(void);
void Battery_Empty_TriggerValue_InitAddedInterFlashPara(void);
void Battery_Empty_RecoveryValue_InitAddedInterFlashPara(void);
void BatSocLowRunBackWaitTime_InitAddedInterFlashPara(void);
void Heliostat_AzimuthAngle_To_Tower_InitAddedInterFlashPara(void);
void Heliostat_Distance_To_TowerBottom_InitAddedInterFlashPara(void);
void Tower_Height_InitAddedInterFlashPara(void);
void QueryActionIntervalSecs_InitAddedInterFlashPara(void);
void CleanDockAzimuthAngle_InitAddedInterFlashPara(void);
void EnAnyAngleCalibrationFuncSwitch_InitAddedInterFlashPara(void);
void RWLostComm_BatsocLow_TargetAngle_InitAddedInterFlashPara(void);
void AngleUnstableCheckValueRegion_InitAddedInterFlashPara(void);
void NoCommRunProtectWaitTime_InitAddedInterFlashPara(void);
void AzimuthAngleCorrectionValue_InitAddedInterFlashPara(void);
void ELVAngleCorrectionValue_InitAddedInterFlashPara(void);
void StartAzimuthSoftLimitAngle_InitAddedInterFlashPara(void);
void EndAzimuthSoftLimitAngle_InitAddedInterFlashPara(void);
void WSoftLimitAngle_InitAddedInterFlashPara(void);
void ESoftLimitAngle_InitAddedInterFlashPara(void);
