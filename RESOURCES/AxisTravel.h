// Where each axis stands within its travel. The angle source reports 0 to 360 degrees, so an
// axis a hair below 0 reads 359.9x: compared as plain numbers that looks like the far end of
// the travel, and a loop or a detector that takes it so drives the axis the wrong way for
// ever. Everything that decides on motion reads the angles through here instead; the
// registers, the trace and the angle source's own value stay 0 to 360.
#pragma once

#include <cstdint>

// The measured angle of axis `id` (0 elevation, 1 azimuth) as a continuous number within its
// travel: -0.3 for an axis just below 0, 95 for one just above a limit of 91. The reading is
// taken on from the last one the angle task kept, as a shaft cannot jump between two readings
// 20 ms apart; without one (after a start or a jump such as a re-zeroing) a reading outside the
// travel counts as below its lower end or above its upper one, whichever is nearer around the
// circle. Not a number when the reading is not one.
float AxisTravelAngle(uint8_t id);

// A target of axis `id` in the same terms: a target given as a reading (a mode that holds an
// axis where it stands) lands on the axis's own travel angle, any other by the travel alone.
float AxisTravelTarget(uint8_t id, float target);

// Run by the angle task after every angle update: keeps each axis's travel angle as the
// reference for the next reading.
void AxisTravel_Update(void);

// No reference kept (start-up; tests).
void AxisTravel_Reset(void);
