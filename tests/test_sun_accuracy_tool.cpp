// The tracking-accuracy tool on a day it finds already run (--reuse): an hour of automatic
// tracking in Shanghai whose true axis angles equal the firmware's targets at every instant.
// The program's trace starts a row after its world trace, as the program writes them; the tool
// must pair the rows by simulated time, and it draws the day when asked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support.h"

namespace {

const std::string kTool = SOLVANE_BINARY_DIR "/bench/sun_accuracy";

class SunAccuracyTool : public testing::Test {
  protected:
    void SetUp() override {
        const std::string day = dir_.path() + "/work/shanghai-2024-06-21-exact";
        ASSERT_EQ(support::run_command("mkdir -p " + day).exit_code, 0);
        std::ofstream trace(day + "/trace.csv"), world(day + "/world.csv");
        trace << "sim_s,date,time,work_mode,system_status,sun_elevation,sun_azimuth,sunrise,"
                 "sunset,target0,target1,angle0,angle1,motor_dir0,motor_dir1,warning0,warning1\n";
        world << "sim_s,axis0_true,axis1_true,motor0_rpm,motor1_rpm,motor0_current,"
                 "motor1_current,load0_nm,load1_nm,wind_ms\n";
        // 10:00 to 11:00 local: the sun well up and inside the soft limits. The targets move
        // far enough per row that pairing neighbouring rows shows at once.
        auto target = [](int k, int axis) { return axis == 0 ? 50 + 0.25 * k : 100 + 0.5 * k; };
        char line[256];
        for (int k = -1; k <= 60; ++k) {
            const int s = 36000 + 60 * k;
            std::snprintf(line, sizeof line, "%d.000,%.4f,%.4f,0.0,0.0,0.000,0.000,0,0,0.00\n", s,
                          target(k, 0), target(k, 1));
            world << line;
            if (k < 0) continue;  // the program's trace begins a row later
            std::snprintf(line, sizeof line,
                          "%d.000,2024-06-21,%02d:%02d:00,32,0,60.0,120.0,4.84,19.02,%.4f,%.4f,"
                          "%.4f,%.4f,0,0,0x00000000,0x00000000\n",
                          s, s / 3600, s / 60 % 60, target(k, 0), target(k, 1), target(k, 0),
                          target(k, 1));
            trace << line;
        }
        std::ofstream(day + "/wall_s.txt") << "1\n";
    }

    support::CommandResult run(const std::string& extra) {
        return support::run_command(kTool + " --runs shanghai@2024-06-21 --solvane unused --reuse" +
                                    " --work " + dir_.path() + "/work " + extra);
    }

    // The day's row of the true-angle table: "| site | date | model | rows | ... |".
    static std::string day_row(const std::string& out) {
        const size_t at = out.find("| Shanghai 31.2 N 121.5 E | 2024-06-21 | exact | 61 |");
        if (at == std::string::npos) return "";
        return out.substr(at, out.find('\n', at) - at);
    }

    support::TempDir dir_;
};

TEST_F(SunAccuracyTool, PairsTheTracesBySimulatedTime) {
    const auto r = run("");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string row = day_row(r.out);
    ASSERT_FALSE(row.empty()) << r.out;
    // Loop columns (true angle against the firmware's target) then the wall seconds.
    EXPECT_NE(row.find("| 0.0000 | 0.0000 | 1 |"), std::string::npos) << row;
}

TEST_F(SunAccuracyTool, DrawsTheDayIntoANewDirectory) {
    const std::string png = dir_.path() + "/pictures/new/shanghai-2024-06-21.png";
    const auto r =
        run("--pictures " + dir_.path() + "/pictures/new --vanectl " SOLVANE_BINARY_DIR "/vanectl");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(support::read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");

    // A tool that cannot draw fails the run, naming the picture; the table is still written.
    const auto bad = run("--pictures " + dir_.path() + "/pictures --vanectl /nonexistent");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("picture " + dir_.path() + "/pictures/shanghai"), std::string::npos)
        << bad.err;
    EXPECT_FALSE(day_row(bad.out).empty()) << bad.out;
}

}  // namespace
