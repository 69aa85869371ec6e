// A few hours of a built program, read back from its two traces: the firmware's view (--trace)
// and the world's truth (--world-trace: true axis angles, the true sun, the cloud), joined row
// by row on their simulated instant. Also the geometry the truth is measured with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/trace_support.h"

namespace day_trace {

using trace::Row;

// Runs `program` from the site-local `clock` for `seconds` with `script` (tracking is the
// script's business), a row of both traces every `every` seconds; the joined rows.
inline std::vector<Row> Run(const std::string& program, const std::string& clock, int seconds,
                            int every, const std::string& script) {
    trace::RunOptions o;
    o.program = program;
    o.clock = clock;
    o.every = every;
    return trace::RunScript(script, seconds, o).rows;
}

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

struct Vec {
    double x, y, z;  // east, north, up
};
inline double Dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// The unit vector at an elevation and an azimuth (clockwise from north), degrees.
inline Vec Direction(double elevation, double azimuth) {
    const double e = elevation * kRad, a = azimuth * kRad;
    return Vec{std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e)};
}
// The angle between two unit vectors, radians.
inline double Between(const Vec& a, const Vec& b) {
    const Vec c{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return std::atan2(std::sqrt(Dot(c, c)), Dot(a, b));
}
inline Vec TrueSun(const Row& r) {
    return Direction(r.num("sun_elevation_true"), r.num("sun_azimuth_true"));
}

// 99th percentile (nearest rank) of some values.
inline double P99(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::ceil(0.99 * v.size())) - 1];
}

}  // namespace day_trace
