// End to end: the picture of a simulated morning. The controller program runs an hour and a
// half at full speed with a script that puts it into tracking, stops it for twenty minutes and
// seizes the elevation gearbox later (a fault); `vanectl plot` draws the traces. The picture is
// left at build/<preset>/vanectl-day.png to be looked at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "programs/vanectl/plot.h"
#include "tests/support.h"

namespace {

using namespace vanectl;

class VanectlPlot : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new support::TempDir;
        const std::string d = dir_->path();
        std::ofstream(d + "/morning.script") << "@15 service 01 06 00 02 00 20\n"    // auto
                                                "@1200 service 01 06 00 02 00 00\n"  // stop
                                                "@2400 service 01 06 00 02 00 20\n"
                                                "@3600 world seize elevation on\n"
                                                "@4800 world seize elevation off\n";
        run_ = support::run_command(SOLVANE_BINARY_DIR "/solvane --data " + d +
                                    "/data --speed max --until 5400 "
                                    "--clock 2024-06-21T08:00:00 --trace " +
                                    d +
                                    "/day.csv "
                                    "--trace-every 60 --world-trace " +
                                    d + "/world.csv --script " + d +
                                    "/morning.script --script-log " + d + "/script.log");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(run_.exit_code, 0) << run_.err; }

    static std::string trace() { return dir_->path() + "/day.csv"; }
    static std::string world() { return dir_->path() + "/world.csv"; }
    static inline support::TempDir* dir_ = nullptr;
    static inline support::CommandResult run_;
};

TEST_F(VanectlPlot, TheToolDrawsTheMorning) {
    const std::string png = SOLVANE_BINARY_DIR "/vanectl-day.png";
    std::remove(png.c_str());
    auto r = support::run_command(SOLVANE_BINARY_DIR "/vanectl plot " + trace() + " --world " +
                                  world() + " -o " + png +
                                  " --title '2024-06-21 morning: tracking, stopped 8:20-8:40, "
                                  "elevation seized from 9:00'");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("with the world's true angles"), std::string::npos) << r.out;
    const std::string bytes = support::read_file(png);
    ASSERT_GT(bytes.size(), 20000u) << "an empty picture";
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(VanectlPlot, TheTracesBecomeHoursModeBandsAndMarks) {
    DaySummary d;
    std::vector<PlotRow> rows;
    std::vector<WorldRow> world_rows;
    std::string error;
    ASSERT_TRUE(read_day(
        trace(), world(),
        [&](const PlotRow& r) {
            rows.push_back(r);
            return true;
        },
        [&](const WorldRow& r) {
            world_rows.push_back(r);
            return true;
        },
        &d, &error))
        << error;
    // The row written before the calendar was read (date 0000-00-00) is left out; hours run
    // from midnight of the first date.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(d.rows, rows.size());
    EXPECT_NEAR(rows.front().x, 8.0 + 1.0 / 60, 0.02);
    EXPECT_NEAR(rows.back().x, 9.5, 0.02);
    EXPECT_EQ(d.x_first, rows.front().x);
    EXPECT_EQ(d.x_last, rows.back().x);
    EXPECT_NE(d.x_label.find("2024-06-21"), std::string::npos);
    // The world rows sit at the same hours as their trace rows.
    ASSERT_EQ(world_rows.size(), rows.size());
    EXPECT_EQ(d.world_rows, world_rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(world_rows[i].x, rows[i].x) << i;
    // Tracking: the measured elevation follows its target within a degree before the seizure.
    for (const PlotRow& p : rows)
        if (p.x > 8.1 && p.x < 8.3) {
            EXPECT_NEAR(p.angle[0], p.target[0], 1.0) << p.x;
        }

    // The elevation's own faults while it was seized, none of the azimuth's.
    bool seized = false;
    for (const PlotRow& p : rows) {
        if (p.x > 9.2 && p.x < 9.3 && p.faults[0] == 0x20u) seized = true;
        EXPECT_EQ(p.faults[1], 0u) << p.x;
    }
    EXPECT_TRUE(seized);
    EXPECT_TRUE(d.axis_faults);

    PlotStyle style;
    style.title = "it's a title";
    const std::string script = plot_script(d, "/d.csv", "/w.csv", "/e.csv", "/o'x.png", style);
    // Three stretches of mode: tracking, stop, tracking; one legend entry per mode.
    size_t rects = 0;
    for (size_t p = 0; (p = script.find(" rect from ", p)) != std::string::npos; ++p) ++rects;
    EXPECT_EQ(rects, 3u) << script;
    EXPECT_NE(script.find("title 'tracking (0x20)'"), std::string::npos) << script;
    EXPECT_NE(script.find("title 'stop (0x00)'"), std::string::npos) << script;
    // The panels named after their axes; the elevation's fault named where it is first set;
    // the true angle drawn from the world file; the error panel with its dead band.
    EXPECT_NE(script.find("set ylabel 'elevation (axis 0) (deg)'"), std::string::npos) << script;
    EXPECT_NE(script.find("set ylabel 'azimuth (axis 1) (deg)'"), std::string::npos) << script;
    EXPECT_NE(script.find("set label 1 'not-moving'"), std::string::npos) << script;
    EXPECT_NE(script.find("'/w.csv' using 1:2"), std::string::npos) << script;
    EXPECT_NE(script.find("'/e.csv' using 1:2 with lines lw 1 lc rgb '#d95f02' title 'elevation: "
                          "measured - true'"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("title 'dead band +-0.2'"), std::string::npos) << script;
    // Quotes in the user's text stay inside gnuplot strings.
    EXPECT_NE(script.find("set output '/o''x.png'"), std::string::npos) << script;
    EXPECT_NE(script.find("title 'it''s a title'"), std::string::npos) << script;
    // Without a title: the trace's file name and its date, not its path.
    style.title.clear();
    style.trace_name = "day.csv";
    EXPECT_NE(plot_script(d, "/d.csv", "/w.csv", "/e.csv", "/o.png", style)
                  .find("title 'A day of the controller, 2024-06-21 (day.csv)'"),
              std::string::npos);
}

TEST_F(VanectlPlot, NothingOfTheUsersTextIsRunByGnuplot) {
    const std::string marker = dir_->path() + "/ran";
    const std::string png = dir_->path() + "/q.png";
    // A title that would run a command if it reached gnuplot unquoted, or a shell.
    const std::string title = "x'; system('touch " + marker + "'); print '";
    std::ofstream(dir_->path() + "/args") << title;
    auto r = support::run_command(SOLVANE_BINARY_DIR "/vanectl plot " + trace() + " -o " + png +
                                  " --title \"$(cat " + dir_->path() + "/args)\"");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(std::ifstream(marker).good()) << "the title ran a command";
    EXPECT_TRUE(std::ifstream(png).good());
}

// The picture goes under exactly the name given, a newline in it included, and nowhere else;
// a device that cannot take it is an error, not a success.
TEST_F(VanectlPlot, ThePictureGoesExactlyWhereToldOrTheToolSaysWhyNot) {
    const std::string out = dir_->path() + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::string odd = out + "/a\nb.png";
    std::ofstream(dir_->path() + "/name") << odd;
    auto r = support::run_command(SOLVANE_BINARY_DIR "/vanectl plot " + trace() + " -o \"$(cat " +
                                  dir_->path() + "/name)\"");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(support::read_file(odd).substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto listing = support::run_command("ls -A " + out + " | wc -l");
    EXPECT_EQ(listing.out, "2\n") << "a stray file beside it";
    struct stat st {};
    EXPECT_NE(stat((out + "/ab.png").c_str(), &st), 0);

    r = support::run_command(SOLVANE_BINARY_DIR "/vanectl plot " + trace() + " -o /dev/full");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot write /dev/full"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("plot: /dev/full"), std::string::npos) << r.out;
}

// A trace is read a row at a time: one of 60 MB is gone through under a memory limit far below
// what it would take held in memory (here every row is from before the calendar was read, so
// that the tool ends at the end of the file without drawing).
TEST(VanectlPlotInput, ALargeTraceIsStreamedNotHeld) {
    support::TempDir dir;
    const std::string big = dir.path() + "/big.csv";
    {
        std::ofstream f(big);
        f << "sim_s,date,time,work_mode,system_status,sun_elevation,sun_azimuth,sunrise,sunset,"
             "target0,target1,angle0,angle1,motor_dir0,motor_dir1,warning0,warning1\n";
        const std::string rest =
            ",0000-00-00,00:00:00,0,0,12.345678,123.456789,5.123456,19.123456,12.345678,"
            "123.456789,12.345678,123.456789,0,0,00000000,00000000\n";
        for (int i = 0; i < 460000; ++i) f << i << rest;
    }
    // The sanitizers keep freed memory in a quarantine of their own (256 MB by default): kept
    // small, what is left is the program's.
    auto r = support::run_command(
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8\" "
        "exec " SOLVANE_BINARY_DIR "/vanectl plot " +
        big + " -o " + dir.path() + "/big.png");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("has no row with a known date and time"), std::string::npos) << r.err;
    // Held as strings the trace took ten times its size.
    EXPECT_LT(support::peak_child_rss_kib(), 300 * 1024);
}

}  // namespace
