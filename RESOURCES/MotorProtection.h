// Motor protection: the movement recorder, which logs large elevation/azimuth movements.
#pragma once

#include <cstdint>

// Records an event when either measured angle has moved by more than the threshold since the
// last check, at most once per interval. The first call fixes the threshold and the interval.
void Log_CheckAndRecordAngleChange(float current_elv_angle, float current_az_angle,
                                   float x_degree_threshold, uint32_t y_time_seconds);

// Rebuilds the fault words reported to the master from the raw words: while the emergency stop
// is open or the battery has failed, only those two and the bits that still matter then are
// refreshed; otherwise both words are copied.
void UpdateWarningDealFromRawWarning(void);
