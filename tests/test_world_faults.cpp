// Faults of the world driven by a script against the whole program, read back from its two
// traces: the controller tracks from 10:00 on 21 June (mode 0x20 written on the service line at
// 11 s, the axes slewing from 0/0 towards the sun) while the script pulls an encoder cable,
// seizes a gearbox or blows a gale over the mirror.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/trace_support.h"

namespace {

using trace::FirstAt;
using trace::Row;

// Runs the tracking controller with the world actions and writes of `script` (after the line
// that starts tracking) for `seconds`, a trace row every second; the rows of both traces.
std::vector<Row> Track(const std::string& script, int seconds) {
    const auto run =
        trace::RunScript("@11 service 01 06 00 02 00 20   # tracking\n" + script, seconds);
    EXPECT_GE(run.rows.size(), size_t(seconds - 5));
    return run.rows;
}

constexpr uint32_t kT0AngleSensorNoCom = 1u << 4, kT0Driver = 1u << 7;

TEST(WorldFaults, APulledEncoderCableStopsBothAxesUntilItIsPluggedBackIn) {
    const auto rows = Track(
        "@60 world encoder elevation pulled\n"
        "@90 world encoder elevation plugged\n",
        130);
    const double flagged = FirstAt(
        rows, 0, [](const Row& r) { return (r.word("warning0") & kT0AngleSensorNoCom) != 0; });
    EXPECT_GE(flagged, 62);  // about three seconds of queries without an answer
    EXPECT_LE(flagged, 65);
    // Both axes stop while it is missing, the azimuth too.
    for (const Row& r : rows) {
        const double t = r.num("sim_s");
        if (t >= flagged + 2 && t < 90) {
            SCOPED_TRACE(t);
            EXPECT_EQ(r.num("motor0_rpm"), 0);
            EXPECT_EQ(r.num("motor1_rpm"), 0);
        }
    }
    const double cleared = FirstAt(
        rows, 90, [](const Row& r) { return (r.word("warning0") & kT0AngleSensorNoCom) == 0; });
    ASSERT_GT(cleared, 0);
    EXPECT_LE(cleared, 93);
    // Tracking resumes: both axes move on towards the sun.
    const Row& last = rows.back();
    const Row* at_cleared = nullptr;
    for (const Row& r : rows)
        if (r.num("sim_s") == cleared) at_cleared = &r;
    ASSERT_NE(at_cleared, nullptr);
    EXPECT_GT(last.num("axis0_true"), at_cleared->num("axis0_true") + 1);
    EXPECT_GT(last.num("axis1_true"), at_cleared->num("axis1_true") + 1);
}

TEST(WorldFaults, AGearboxSeizingUnderWayStallsItsDriverAndStopsOnlyThatAxis) {
    // The rotor stops dead: no more crossings, the driver's retries give up and report it.
    const auto rows = Track("@30 world seize elevation on\n", 80);
    const double flagged =
        FirstAt(rows, 0, [](const Row& r) { return (r.word("warning0") & kT0Driver) != 0; });
    EXPECT_GT(flagged, 30);
    EXPECT_LE(flagged, 40);
    double azimuth_then = 0;
    for (const Row& r : rows) {
        const double t = r.num("sim_s");
        if (t >= 31) {
            EXPECT_EQ(r.num("motor0_rpm"), 0) << t;  // held by the gearbox
        }
        if (t >= flagged + 1) {
            EXPECT_EQ(r.num("motor_dir0"), 0) << t;
            EXPECT_EQ(r.num("motor0_current"), 0) << t;  // the bridge let go
        }
        if (t == flagged) azimuth_then = r.num("axis1_true");
    }
    EXPECT_GT(rows.back().num("axis1_true"), azimuth_then + 5);  // the azimuth goes on
}

TEST(WorldFaults, AGaleDrivesTheMirrorToItsWindPositionAndCalmBringsItBack) {
    // The master passes the measured wind on (register 33) as the world's wind rises and falls.
    const auto rows = Track(
        "@30 world wind 15\n"
        "@30 service 01 06 00 21 00 0F\n"
        "@560 world wind 3\n"
        "@560 service 01 06 00 21 00 03\n",
        740);
    const double windy = FirstAt(rows, 0, [](const Row& r) { return r.num("work_mode") == 0x24; });
    EXPECT_GE(windy, 30);
    EXPECT_LE(windy, 33);
    const Row* at_windy = nullptr;
    const Row* at_calm = nullptr;
    for (const Row& r : rows) {
        const double t = r.num("sim_s");
        if (t == windy) at_windy = &r;
        if (t == 559) at_calm = &r;
        if (t > windy && t < 560) {
            EXPECT_EQ(r.num("work_mode"), 0x24) << t;
            EXPECT_EQ(r.num("target0"), 90) << t;  // the mirror face up, edge on to the wind
            EXPECT_GT(r.num("load0_nm"), 0) << t;  // the gust loads the motor shaft
        }
    }
    ASSERT_NE(at_windy, nullptr);
    ASSERT_NE(at_calm, nullptr);
    EXPECT_NEAR(at_calm->num("axis0_true"), 90, 0.4);  // in its wind position
    // The azimuth is held where the gale found it.
    EXPECT_NEAR(at_calm->num("axis1_true"), at_windy->num("axis1_true"), 0.5);
    const double calm = FirstAt(rows, 560, [](const Row& r) { return r.num("work_mode") == 0x20; });
    EXPECT_GE(calm, 560);
    EXPECT_LE(calm, 563);
    // Back on the sun: the elevation has come down to it and tracks again.
    const Row& last = rows.back();
    EXPECT_LT(last.num("target0"), 70);
    EXPECT_LT(std::fabs(last.num("target0") - last.num("angle0")), 0.4);
    EXPECT_LT(std::fabs(last.num("axis0_true") - last.num("target0")), 0.4);
}

}  // namespace
