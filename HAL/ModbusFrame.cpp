// Sensor frames on the RS-485 lines.
#include "ModbusFrame.h"

// The tube sensor poller has not been brought up on this board yet: without it the tube angles
// stay as they are and the tube target step holds the measured axis angles.
void query_fixSunTube() {}
