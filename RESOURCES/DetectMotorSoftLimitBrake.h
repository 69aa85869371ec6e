// The soft-limit brake check the angle task runs after every angle update.
#pragma once

void DetectMotorSoftLimitBrake(void);
