#include "AxisTravel.h"

#include <cmath>

#include "GlobalDefine.h"

namespace {

constexpr float FULL_TURN = 360.0f;
// Furthest an axis can move between two angle updates and still be taken as the same axis
// moving on: it turns about 0.2 degrees a second, so a bigger step is a new reading altogether
// (a re-zeroing, a fine adjustment, an encoder that has just answered for the first time).
constexpr float CONTINUITY_DEGREES = 10.0f;
// A target within this of where the axis stands is taken as the same point of the travel: the
// angle the modes write to hold an axis still, or a small step next to it.
constexpr float SAME_POINT_DEGREES = 2.0f;

float reference[2];
uint8_t have_reference[2];

struct Travel {
    float lo;
    float hi;
};

// The range the modes send each axis over. The elevation's is its soft limits. The azimuth's
// reaches north (0), the bearing the manual north mode sends it to, and its end limit.
Travel TravelOf(uint8_t id) {
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    float lo = 0.0f;
    float hi = 0.0f;
    if (id == 0) {
        lo = c.ESoftLimitAngle;
        hi = c.WSoftLimitAngle;
    } else {
        lo = 0.0f;
        hi = static_cast<float>(c.StartAzimuthSoftLimitAngle > c.EndAzimuthSoftLimitAngle
                                    ? c.StartAzimuthSoftLimitAngle
                                    : c.EndAzimuthSoftLimitAngle);
    }
    if (!std::isfinite(lo)) lo = 0.0f;
    if (!std::isfinite(hi)) hi = lo;
    if (lo > hi) {
        const float t = lo;
        lo = hi;
        hi = t;
    }
    return {lo, hi};
}

// The angle equal to `a` modulo a turn that lies nearest to `ref`.
float Nearest(float a, float ref) {
    return a + FULL_TURN * std::round((ref - a) / FULL_TURN);
}

// The angle equal to `a` modulo a turn within the turn centred on the travel: the seam lies in
// the middle of the part of the circle the axis never travels.
float Fold(uint8_t id, float a) {
    const Travel t = TravelOf(id);
    const float seam = (t.lo + t.hi + FULL_TURN) * 0.5f;
    const float low = seam - FULL_TURN;
    return a - FULL_TURN * std::floor((a - low) / FULL_TURN);
}

float FromReading(uint8_t id, float reading) {
    if (!std::isfinite(reading)) return reading;
    if (have_reference[id]) {
        const float c = Nearest(reading, reference[id]);
        if (std::fabs(c - reference[id]) <= CONTINUITY_DEGREES) return c;
    }
    return Fold(id, reading);
}

}  // namespace

float AxisTravelAngle(uint8_t id) {
    if (id > 1) return NAN;
    return FromReading(id, GlobalVariable.Motor[id].ActualAngle);
}

float AxisTravelTarget(uint8_t id, float target) {
    if (id > 1 || !std::isfinite(target)) return target;
    const float here = AxisTravelAngle(id);
    if (std::isfinite(here)) {
        const float c = Nearest(target, here);
        if (std::fabs(c - here) <= SAME_POINT_DEGREES) return c;
    }
    return Fold(id, target);
}

void AxisTravel_Update(void) {
    for (uint8_t id = 0; id < 2; ++id) {
        const float a = AxisTravelAngle(id);
        if (std::isfinite(a)) {
            reference[id] = a;
            have_reference[id] = 1;
        }
    }
}

void AxisTravel_Reset(void) {
    for (uint8_t id = 0; id < 2; ++id) {
        reference[id] = 0.0f;
        have_reference[id] = 0;
    }
}
