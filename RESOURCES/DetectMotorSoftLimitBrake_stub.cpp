// Stand-in until motor protection lands with the real check: the angle task already calls it
// after every update; until then no axis is braked at its soft limits here.
#include "DetectMotorSoftLimitBrake.h"

void DetectMotorSoftLimitBrake(void) {}
