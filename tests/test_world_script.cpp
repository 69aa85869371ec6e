// World actions in a script: their words, their effect on the models, and the world trace that
// shows the physical truth beside the firmware's view.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/world_actions.h"
#include "tests/support.h"

namespace {

// One row of the parsing table: the words, whether the parser must take them, and for taken words
// the verb, axis and value it must give. For refused rows only `ok` is read, so the rest are left
// as {} and zeros.
struct Words {
    const char* text;
    bool ok;
    sim::WorldAction::Verb verb;
    int axis;
    double value;
};
// GoogleTest finds this overload to print a parameter, so a failing row is named by its quoted
// words rather than as raw bytes.
void PrintTo(const Words& w, std::ostream* os) {
    *os << "'" << w.text << "'";
}

class WorldActionWords : public testing::TestWithParam<Words> {};

TEST_P(WorldActionWords, ParseOrRefuseWithAReason) {
    sim::WorldAction a;
    std::string error;
    const bool ok = sim::parse_world_action(GetParam().text, &a, &error);
    ASSERT_EQ(ok, GetParam().ok) << error;
    // A refusal only has to carry some reason; its wording is not compared here.
    if (!ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(a.verb, GetParam().verb);
    EXPECT_EQ(a.axis, GetParam().axis);
    // The comparison is exact because the value is the number written in the words, e.g. "wind
    // 12.5" must yield exactly 12.5.
    EXPECT_EQ(a.value, GetParam().value);
}

// The rows fix the word mapping: elevation is 0 and azimuth 1, on and plugged give 1, off and
// pulled give 0, and board is 0 and battery 1. Refused rows cover numbers out of range (wind 500,
// supply 41, board 150), non-numbers, missing or extra words, and unknown verbs or axes.
INSTANTIATE_TEST_SUITE_P(
    Table, WorldActionWords,
    testing::Values(
        Words{"wind 12.5", true, sim::WorldAction::kWind, 0, 12.5},
        Words{"wind 0", true, sim::WorldAction::kWind, 0, 0},
        Words{"seize elevation on", true, sim::WorldAction::kSeize, 0, 1},
        Words{"seize 1 off", true, sim::WorldAction::kSeize, 1, 0},
        Words{"reverse azimuth on", true, sim::WorldAction::kReverse, 1, 1},
        Words{"slip 0 on", true, sim::WorldAction::kSlip, 0, 1}, Words{"wind -3", false, {}, 0, 0},
        Words{"wind fast", false, {}, 0, 0}, Words{"wind 500", false, {}, 0, 0},
        Words{"wind", false, {}, 0, 0},
        Words{"encoder elevation pulled", true, sim::WorldAction::kEncoder, 0, 0},
        Words{"encoder 1 plugged", true, sim::WorldAction::kEncoder, 1, 1},
        Words{"supply 18.5", true, sim::WorldAction::kSupply, 0, 18.5},
        Words{"battery 21", true, sim::WorldAction::kBattery, 0, 21},
        Words{"temperature board 65", true, sim::WorldAction::kTemperature, 0, 65},
        Words{"temperature battery -10", true, sim::WorldAction::kTemperature, 1, -10},
        Words{"encoder elevation on", false, {}, 0, 0}, Words{"encoder pulled", false, {}, 0, 0},
        Words{"supply 41", false, {}, 0, 0}, Words{"supply", false, {}, 0, 0},
        Words{"battery 12 V", false, {}, 0, 0}, Words{"temperature motor 40", false, {}, 0, 0},
        Words{"temperature board 150", false, {}, 0, 0},
        Words{"temperature board", false, {}, 0, 0}, Words{"seize roll on", false, {}, 0, 0},
        Words{"seize elevation maybe", false, {}, 0, 0},
        Words{"seize elevation on now", false, {}, 0, 0}, Words{"hail 3", false, {}, 0, 0},
        Words{"cloud on", true, sim::WorldAction::kCloud, 0, 1},
        Words{"cloud off", true, sim::WorldAction::kCloud, 0, 0}, Words{"cloud", false, {}, 0, 0},
        Words{"cloud thick", false, {}, 0, 0}, Words{"cloud on now", false, {}, 0, 0}));

TEST(WorldActions, WindLoadsBothAxesAsDocumented) {
    // solvane_world() hands back the same world to every test, so each change made here is undone
    // before the test ends.
    sim::SolvaneWorld& w = sim::solvane_world();
    sim::apply_world_action(w, {sim::WorldAction::kWind, 0, 20});
    const double ratio = w.elevation.params().ratio;
    // Referred back through the gear ratio, 20 m/s gives 140 Nm at the elevation, and the azimuth
    // takes WIND_AZIMUTH_SHARE of that.
    EXPECT_NEAR(w.elevation.shaft_load_nm() * ratio, 140.0, 1e-9);
    EXPECT_NEAR(w.azimuth.shaft_load_nm() * ratio, 140.0 * sim::WIND_AZIMUTH_SHARE, 1e-9);
    EXPECT_EQ(sim::wind_speed_ms(), 20);
    sim::apply_world_action(w, {sim::WorldAction::kReverse, 1, 1});
    EXPECT_TRUE(w.azimuth.params().leads_swapped);
    EXPECT_FALSE(w.elevation.params().leads_swapped);
    // Swap back and calm the wind so later tests see the world as it was.
    sim::apply_world_action(w, {sim::WorldAction::kReverse, 1, 0});
    sim::apply_world_action(w, {sim::WorldAction::kWind, 0, 0});
}

TEST(WorldActions, SupplyBatteryTemperatureAndEncoderReachTheirModels) {
    sim::SolvaneWorld& w = sim::solvane_world();
    // Kept so the rails can be put back at the end.
    const sim::SupplyLevels before = w.supply.levels();
    sim::apply_world_action(w, {sim::WorldAction::kSupply, 0, 18});
    EXPECT_EQ(w.supply.levels().motor_v, 18);
    // The supply action sets the motor rail in the supply model and also each bridge's supply_v.
    EXPECT_EQ(w.elevation.params().supply_v, 18);  // the bridges run from the same rail
    EXPECT_EQ(w.azimuth.params().supply_v, 18);
    sim::apply_world_action(w, {sim::WorldAction::kBattery, 0, 21.5});
    EXPECT_EQ(w.supply.levels().battery_v, 21.5);
    sim::apply_world_action(w, {sim::WorldAction::kTemperature, 0, 70});
    sim::apply_world_action(w, {sim::WorldAction::kTemperature, 1, -5});
    EXPECT_EQ(w.supply.levels().board_c, 70);
    EXPECT_EQ(w.supply.levels().battery_c, -5);
    EXPECT_EQ(w.supply.levels().ac24_v, before.ac24_v);  // the other rails stay
    // Axis 1 with value 0 is the azimuth encoder pulled; the elevation encoder must stay
    // connected.
    sim::apply_world_action(w, {sim::WorldAction::kEncoder, 1, 0});
    EXPECT_FALSE(w.azimuth_encoder.connected());
    EXPECT_TRUE(w.elevation_encoder.connected());
    sim::apply_world_action(w, {sim::WorldAction::kEncoder, 1, 1});
    EXPECT_TRUE(w.azimuth_encoder.connected());
    w.supply.set(before);
    // The bridges' supply_v was changed beside the levels, so it is restored by hand as well as
    // through set().
    w.elevation.params().supply_v = w.azimuth.params().supply_v = before.motor_v;
}

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

TEST(WorldTrace, ShowsTheWindFromItsInstantAndTheScriptLogsTheAction) {
    support::TempDir dir;
    // The script writes a breeze at 5 s; the trailing text after '#' is a comment in the script.
    std::ofstream(dir.path() + "/s.txt") << "@5 world wind 10   # a fresh breeze\n";
    auto r = support::run_command(kSolvane + " --data " + dir.path() +
                                  "/d --speed max --until 8 --service none --script " + dir.path() +
                                  "/s.txt --world-trace " + dir.path() + "/w.csv --trace-every 2");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The script log on standard output stamps the action with its time to six decimals.
    EXPECT_NE(r.out.find("@5.000000 world wind 10"), std::string::npos) << r.out;
    std::istringstream csv(support::read_file(dir.path() + "/w.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line,
              "sim_s,axis0_true,axis1_true,motor0_rpm,motor1_rpm,motor0_current,"
              "motor1_current,load0_nm,load1_nm,wind_ms,sun_elevation_true,sun_azimuth_true,"
              "cloud");
    int rows = 0;
    while (std::getline(csv, line)) {
        ++rows;
        // stod reads only the leading sim_s cell and stops at the first comma.
        const double t = std::stod(line);
        std::vector<std::string> cells;
        std::stringstream ls(line);
        for (std::string c; std::getline(ls, c, ',');) cells.push_back(c);
        // Each row must have as many cells as the header's 13 columns.
        ASSERT_EQ(cells.size(), 13u) << line;
        const double wind = std::stod(cells[9]);
        // Cell 9 is wind_ms. It is 0 until 5 s and 10 from then on, so the row at 4 s shows 0 and
        // the row at 6 s shows 10.
        EXPECT_EQ(wind, t >= 5 ? 10.0 : 0.0) << line;
    }
    EXPECT_EQ(rows, 5);  // 0, 2, 4, 6, 8
}

TEST(WorldTrace, ABadWorldActionIsOneClearLine) {
    support::TempDir dir;
    std::ofstream(dir.path() + "/s.txt") << "@5 world seize pitch on\n";
    auto r = support::run_command(kSolvane + " --data " + dir.path() +
                                  "/d --until 1 --service none --script " + dir.path() + "/s.txt");
    // A bad world action makes the program exit with 2, naming the script and its line
    // ("s.txt:1:") with the parser's reason.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("s.txt:1: seize needs an axis"), std::string::npos) << r.err;
}

}  // namespace
