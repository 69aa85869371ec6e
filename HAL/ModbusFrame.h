// Sensor frames on the RS-485 lines.
#pragma once

// One step of the sun tube sensor poller (tube-sensor build), called by the sun-position task.
void query_fixSunTube();
