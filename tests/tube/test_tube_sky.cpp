// The sun tube sensor as an instrument on the mirror frame: what it answers for where the sun's
// image falls in its tube, from the world's true sun and the axes' true angles, and when it has
// nothing to say. The world stands at its default site on 21 June 2024, 14:00 local time.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "sim/sky.h"
#include "sim/solvane_board.h"

namespace {

constexpr uint8_t kStop = 0, kUp = 1, kDown = 2, kLeft = 3, kRight = 4, kRotate = 5;

class TubeSky : public ::testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        host::rtc_set_seconds(host::civil_to_seconds(2024, 6, 21, 14, 0, 0));
        sun_ = sim::true_sun_now();
    }
    void TearDown() override { host::power_off(); }
    static sim::SolvaneWorld& World() { return sim::solvane_world(); }
    // The mirror's axes off the sun by these many degrees.
    void Aim(double d_elevation, double d_azimuth) {
        World().elevation.set_axis_degrees(sun_.elevation + d_elevation);
        World().azimuth.set_axis_degrees(sun_.azimuth + d_azimuth);
    }
    // The controller's write of where its axes stand and what time it is.
    void Tell(int hour, int minute) {
        const int16_t values[8] = {
            static_cast<int16_t>(std::lround(World().elevation.axis_degrees() * 10)),
            static_cast<int16_t>(std::lround(World().azimuth.axis_degrees() * 10)),
            2024,
            6,
            21,
            static_cast<int16_t>(hour),
            static_cast<int16_t>(minute),
            0};
        World().tube.told(values);
    }
    sim::SunDirection sun_{};
};

TEST_F(TubeSky, TheSunUpHighInTheAfternoonSky) {
    EXPECT_NEAR(sun_.elevation, 64.3, 0.5);
    EXPECT_NEAR(sun_.azimuth, 259.5, 0.5);
}

struct OffCase {
    const char* what;
    double d_elevation, d_azimuth;
    uint8_t command;
    uint16_t v1;
};

TEST_F(TubeSky, AnswersWhereTheImageFallsInTheTube) {
    // A sideways offset of the image is the azimuth offset times the cosine of the elevation
    // (0.43 here); the sensor turns it back into an azimuth turn through the reported tilt.
    const OffCase cases[] = {
        {"on the sun", 0, 0, kStop, 0},
        {"within the dead band on both", 0.4, 0.9, kStop, 0},
        {"sun above", -2.0, 0, kUp, 14},
        {"sun below", 1.5, 0, kDown, 10},
        {"just past the dead band: a whole degree", -0.6, 0, kUp, 7},
        {"sun towards larger azimuth", 0, -3.0, kLeft, 21},
        {"sun towards smaller azimuth", 0.3, 4.0, kRight, 28},
        {"both off: the larger image offset first", -1.0, 4.0, kRight, 28},
    };
    for (const OffCase& c : cases) {
        SCOPED_TRACE(c.what);
        Aim(c.d_elevation, c.d_azimuth);
        Tell(14, 0);
        const sim::TubeMove m = World().tube.look();
        EXPECT_EQ(m.status, 1);
        EXPECT_EQ(m.command, c.command);
        EXPECT_NEAR(m.v1, c.v1, 1);
    }
}

TEST_F(TubeSky, OutsideItsViewItRotatesToWhereItsAlmanacPutsTheSun) {
    Aim(-30, 60);
    EXPECT_EQ(World().tube.look().status, 0) << "not yet told the time";
    Tell(14, 0);
    sim::TubeMove m = World().tube.look();
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.command, kRotate);
    EXPECT_NEAR(m.v2 / 10.0, sun_.elevation, 0.06);
    EXPECT_NEAR(m.v1 / 10.0, sun_.azimuth, 0.06);
    // Told a time an hour wrong, it goes where the sun stood then; inside its view again it
    // steers by the image.
    Tell(13, 0);
    m = World().tube.look();
    EXPECT_EQ(m.command, kRotate);
    EXPECT_GT(m.v2 / 10.0, sun_.elevation + 5);
    EXPECT_LT(m.v1 / 10.0, sun_.azimuth - 5);
    World().tube.optics().field_of_view_deg = 60;
    EXPECT_NE(World().tube.look().command, kRotate);
}

TEST_F(TubeSky, SaysNothingUnderACloudOrAtNight) {
    Aim(-2.0, 0);
    Tell(14, 0);
    ASSERT_EQ(World().tube.look().command, kUp);
    sim::set_sun_clouded(true);
    EXPECT_EQ(World().tube.look().status, 0);
    sim::set_sun_clouded(false);
    EXPECT_EQ(World().tube.look().status, 1);
    // Eight hours on the sun has set, wherever the mirror looks.
    host::power_off();
    host::rtc_set_seconds(host::civil_to_seconds(2024, 6, 21, 22, 0, 0));
    Aim(-2.0, 0);
    Tell(22, 0);
    EXPECT_LT(sim::true_sun_now().elevation, -10);
    EXPECT_EQ(World().tube.look().status, 0);
}

TEST_F(TubeSky, ItsDeadBandIsAParameter) {
    Aim(-0.3, 0);
    Tell(14, 0);
    EXPECT_EQ(World().tube.look().command, kStop);
    World().tube.optics().dead_band_deg = 0.2;
    const sim::TubeMove m = World().tube.look();
    EXPECT_EQ(m.command, kUp);
    EXPECT_EQ(m.v1, 7) << "never less than one whole degree's worth";
}

}  // namespace
