// What an angle sensor reads off an axis: the position of the motor shaft it is coupled to,
// in turns (multi-turn, signed, 0 at the world's origin), and the axis angle in degrees. The
// axis drive model provides it; encoders, the compass and the tilt sensor read it.
#pragma once

namespace sim {

class AxisPosition {
  public:
    virtual ~AxisPosition() = default;
    virtual double motor_turns() const = 0;
    virtual double axis_degrees() const = 0;
};

}  // namespace sim
