// Motor protection: the detectors that raise and clear the axes' fault bits (soft limits, the
// soft-limit brake, over-current, wrong direction, no movement, driver give-up), the movement
// recorder, and the warning word reported to the master.
#pragma once

#include <cstdint>

// Over-current base threshold used in wind mode, without a link or in strong wind, amperes.
constexpr float WIND_MODE_OVER_CURRENT_A = 15.0f;
// Motor currents (`MotorDef::Motorcurrent`) are in amperes, like the thresholds: the sampling
// task converts the driver's milliampere average.

// Elevation axis outside its soft limits by more than 2 degrees for more than 50 passes sets
// T0WSoftLimit / T0ESoftLimit; back inside by more than 1 degree clears both.
void DetectSoftLimit(void);
// Run by the angle task right after each angle update: stops the elevation motor at once when
// it is driven further past a soft limit, and sets Motor[0].MotorNeedBrakeAtSoftLimit.
void DetectMotorSoftLimitBrake(void);
// Graded over-current of the elevation motor (G1..G10 in mA, T1..T10 in ms); latches
// T0OverCurrent.
void DetectOverCurrent(void);
// Elevation axis: moving against its drive for 20 s sets T0Reversed and flips the mounting
// sense; less than 1 degree of movement in a 45 s window of drive sets T0AngleNoChange.
void DetectMotorReverseAngleNoChange(void);
// Azimuth axis: less than 1 degree in a 45 s window of drive sets T0AngleNoChange in both
// words; moving against its drive for 20 s sets its own T0Reversed (kept until a restart).
void DetectMotorReverseAngleNoChange2(void);
// A driver that gave up starting or lost the rotor (its alarm word) sets T0Driver of its axis.
void DetectDriverAlarm(void);
// The detectors in order, once (one pass of the protection task).
void MotorProtectionPass(void);

// Records an event when either measured angle has moved by more than the threshold since the
// last check, at most once per interval. The first call fixes the threshold and the interval.
void Log_CheckAndRecordAngleChange(float current_elv_angle, float current_az_angle,
                                   float x_degree_threshold, uint32_t y_time_seconds);

// Rebuilds the fault words reported to the master from the raw words: while the emergency stop
// is open or the battery has failed, only those two and the bits that still matter then are
// refreshed; otherwise both words are copied.
void UpdateWarningDealFromRawWarning(void);

// The detectors' state back to its start values (start-up; tests).
void MotorProtection_Reset(void);
