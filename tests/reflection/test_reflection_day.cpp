// The biaxial-reflection program through an hour of a summer morning, tracking from 12 s on:
// what a plant sees of it, the sun's ray reflected by the mirror as it truly stands, measured
// against the direction of the receiver on the tower, with the world's own sun.
#include "tests/day_trace.h"

namespace {

using day_trace::Row;

const std::string kProgram = std::string(SOLVANE_BINARY_DIR) + "/solvane-reflection";

// The receiver as a fresh controller has it: 235 m from the tower foot, the mirror 30 degrees
// round from east as seen from the foot, 25.7 m up.
day_trace::Vec Receiver() {
    const double d = 235.0, h = 25.7, b = 30.0 * day_trace::kRad;
    const double t[3] = {-d * std::cos(b), -d * std::sin(b), h};
    const double l = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    return {t[0] / l, t[1] / l, t[2] / l};
}

// The reflected ray of a mirror whose elevation axis reads the normal's elevation + 90.
day_trace::Vec Reflected(const Row& r) {
    const day_trace::Vec n = day_trace::Direction(r.num("axis0_true") - 90.0, r.num("axis1_true"));
    const day_trace::Vec s = day_trace::TrueSun(r);
    const double k = 2.0 * day_trace::Dot(n, s);
    return {k * n.x - s.x, k * n.y - s.y, k * n.z - s.z};
}

TEST(ReflectionDay, TheReflectedRayStaysOnTheReceiver) {
    const auto rows = day_trace::Run(kProgram, "2024-06-21T08:00:00", 3600, 30,
                                     "@12 service 01 06 00 02 00 20   # tracking\n");
    ASSERT_FALSE(rows.empty());
    const day_trace::Vec receiver = Receiver();
    std::vector<double> miss_mrad;
    for (const Row& r : rows) {
        // Twenty minutes for the slew from where the world's axes start (0 and 0, the mirror
        // face down); then every row counts.
        if (r.num("sim_s") < 1200) continue;
        SCOPED_TRACE(r.cell.at("time"));
        ASSERT_EQ(r.num("work_mode"), 32);
        // The mirror leans back towards the zenith: its normal is well above the horizon.
        EXPECT_GT(r.num("axis0_true"), 130.0);
        EXPECT_NEAR(r.num("axis0_true"), r.num("target0"), 0.5);
        miss_mrad.push_back(1000.0 * day_trace::Between(Reflected(r), receiver));
    }
    ASSERT_GE(miss_mrad.size(), 75u);
    // The axes stay within the loop's dead band (0.2 degrees each) of their targets, which
    // turns the ray by at most twice a normal off by that much on both axes: 2 x 0.28 degrees,
    // 9.9 milliradians.
    EXPECT_LT(*std::max_element(miss_mrad.begin(), miss_mrad.end()), 10.0);
    EXPECT_LT(day_trace::P99(miss_mrad), 9.0);
}

}  // namespace
