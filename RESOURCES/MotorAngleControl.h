// The axis loop: every 50 ms each enabled axis is run east or west towards its target and
// stopped once the measured angle reaches or passes it, or at once on a fault.
#pragma once

#include <cstdint>

// Passes with the target outside the dead band before a run starts: the run starts on the
// pass after the count has gone above this (about 5 s).
constexpr uint16_t AXIS_START_DELAY_PASSES = 100;

// 1 when an alarm that forbids motion stands, else 0.
uint8_t GetMotorNotRunAlarmFlag(void);
// One pass of the loop over both axes (the task makes one every 50 ms).
void MotorAngleControlPass(void);
// Loop state back to idle with the start counters at 0 (start-up; tests).
void MotorAngleControl_Reset(void);
