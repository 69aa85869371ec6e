// The tube-sensor program around a summer noon, tracking from 12 s on: the sun tube sensor on
// the mirror frame steers it through the firmware's own poller, first by a rotate to the sun
// (which stands far outside its view), then by short moves; a cloud stops it and, once gone,
// the sensor finds the sun again. The error is the angle between the mirror's true axis
// direction and the world's own sun.
#include "tests/day_trace.h"

namespace {

using day_trace::Row;

const std::string kProgram = std::string(SOLVANE_BINARY_DIR) + "/solvane-tube";

double Error(const Row& r) {
    const day_trace::Vec axis = day_trace::Direction(r.num("axis0_true"), r.num("axis1_true"));
    return day_trace::Between(axis, day_trace::TrueSun(r)) / day_trace::kRad;
}

TEST(TubeDay, TracksInsideItsAzimuthWindowStopsUnderACloudAndFindsTheSunAgain) {
    // 11:45 to 12:50 on 21 June: the sun's azimuth inside 140..255 throughout. A cloud from
    // 12:05 to 12:30, long enough for the sun to leave the sensor's view.
    const auto rows = day_trace::Run(kProgram, "2024-06-21T11:45:00", 3900, 20,
                                     "@12 service 01 06 00 02 00 20   # tracking\n"
                                     "@1200 world cloud on\n"
                                     "@2700 world cloud off\n");
    ASSERT_FALSE(rows.empty());
    std::vector<double> before, after;
    const Row* cloud_start = nullptr;
    const Row* cloud_end = nullptr;
    for (const Row& r : rows) {
        const double t = r.num("sim_s");
        SCOPED_TRACE(r.cell.at("time"));
        ASSERT_GT(r.num("sun_azimuth_true"), 140.0);
        ASSERT_LT(r.num("sun_azimuth_true"), 255.0);
        EXPECT_EQ(r.num("cloud"), t >= 1200 && t < 2700 ? 1 : 0);
        if (t >= 900 && t < 1200) before.push_back(Error(r));
        if (t == 1260) cloud_start = &r;
        if (t == 2680) cloud_end = &r;
        if (t >= 3300) after.push_back(Error(r));
    }
    // Found and followed within a quarter of an hour of the start.
    ASSERT_GE(before.size(), 14u);
    EXPECT_LT(*std::max_element(before.begin(), before.end()), 2.0);
    // Under the cloud the sensor says nothing and the mirror stands still while the sun moves
    // on out of the sensor's view.
    ASSERT_NE(cloud_start, nullptr);
    ASSERT_NE(cloud_end, nullptr);
    EXPECT_NEAR(cloud_end->num("axis0_true"), cloud_start->num("axis0_true"), 0.01);
    EXPECT_NEAR(cloud_end->num("axis1_true"), cloud_start->num("axis1_true"), 0.01);
    EXPECT_GT(Error(*cloud_end), 5.0);
    // Ten minutes after it the sun is followed again.
    ASSERT_GE(after.size(), 25u);
    EXPECT_LT(*std::max_element(after.begin(), after.end()), 2.0);
    EXPECT_LT(day_trace::P99(after), 1.6);
}

}  // namespace
