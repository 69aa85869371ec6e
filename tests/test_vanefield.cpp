// The field program as a user runs it: a few units on one channel with the master's radio, in
// virtual time, driven by a script; what the master hears, the air log, the units' traces.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using support::read_file;
using support::run_command;
using support::TempDir;

const std::string kVanefield = std::string(SOLVANE_BINARY_DIR) + "/vanefield";

struct FieldRun {
    support::CommandResult result;
    std::string script_log, air_log;
};

// A field of `layout` run for `seconds` at full speed from 2024-06-21 10:00 with `script`.
FieldRun run_field(const TempDir& dir, const std::string& name, const std::string& layout,
                   const std::string& script, int seconds, const std::string& more = "") {
    const std::string base = dir.path() + "/" + name;
    std::ofstream(base + ".layout") << layout;
    std::ofstream(base + ".script") << script;
    FieldRun r;
    r.result = run_command(kVanefield + " --layout " + base + ".layout --data " + base +
                           " --field none --speed max --until " + std::to_string(seconds) +
                           " --clock 2024-06-21T10:00:00 --script " + base +
                           ".script --script-log " + base + ".log " + more);
    r.script_log = read_file(base + ".log");
    r.air_log = read_file(base + "/air.log");
    return r;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines of `text` that contain `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (has(l, part)) out.push_back(l);
    return out;
}

// Units 1 and 2 near the master; unit 3 at 450 m, beyond the master's radio (400 m) and the
// master beyond its own (300 m): only unit 2 hears it.
constexpr const char* kLineOfThree =
    "master 0 0 range=400\n"
    "1 100 0 range=300\n"
    "2 200 0 range=300\n"
    "3 450 0 range=300\n";

TEST(Vanefield, TheMasterReachesEveryUnitDirectlyOrThroughARelayAndARunRepeatsByteForByte) {
    TempDir dir;
    const std::string script =
        "@12 field 01 03 00 05 00 01 expect 01 03 02 00 1C\n"
        "@13 field 02 03 00 05 00 01 expect 02 03 02 00 1C\n"
        "@14 field 03 03 00 05 00 01 expect none\n"
        // Unit 2 polls unit 3 for register 5 and passes its answer back.
        "@15 field 02 70 00 05 00 01 01 03\n"
        // Unit 2 sends on a write of unit 3's work mode (tracking), then polls its mode.
        "@20 field 02 70 FF FF 08 03 06 00 02 00 20\n"
        "@25 field 02 70 00 02 00 01 01 03\n";
    const std::string more = "--trace-units all --status 10";
    const FieldRun a = run_field(dir, "a", kLineOfThree, script, 30, more);
    ASSERT_EQ(a.result.exit_code, 0) << a.result.err << a.script_log;
    EXPECT_EQ(lines_with(a.script_log, "expect ok").size(), 3u) << a.script_log;
    EXPECT_TRUE(has(a.script_log, "field < 03 71 02 00 1C")) << a.script_log;
    EXPECT_TRUE(has(a.script_log, "field < 03 71 02 00 20"))
        << "unit 3 took the mode sent on through unit 2\n"
        << a.script_log;
    // Unit 3's answers reach unit 2 alone; unit 2's relayed ones reach everyone in its reach.
    const auto from3 = lines_with(a.air_log, " 3: 03 ");
    ASSERT_EQ(from3.size(), 3u) << a.air_log;
    for (const std::string& l : from3)
        EXPECT_TRUE(has(l, "| heard 2\n") || has(l, "| heard 2")) << l;
    EXPECT_EQ(lines_with(a.air_log, " 2: 03 71 ").size(), 2u) << a.air_log;
    EXPECT_TRUE(has(a.result.out, "units 3: 0 tracking, 3 stopped")) << a.result.out;
    EXPECT_TRUE(has(a.result.out, "units 3: 1 tracking, 2 stopped")) << a.result.out;
    // The same layout, script and seed: the same air, the same replies, the same traces.
    const FieldRun b = run_field(dir, "b", kLineOfThree, script, 30, more);
    ASSERT_EQ(b.result.exit_code, 0) << b.result.err;
    EXPECT_EQ(a.air_log, b.air_log);
    EXPECT_EQ(a.script_log, b.script_log);
    for (const char* unit : {"1", "2", "3"})
        for (const char* file : {"trace.csv", "world.csv"}) {
            const std::string ta = read_file(dir.path() + "/a/unit-" + unit + "/" + file);
            EXPECT_GT(ta.size(), 1000u) << unit << file;
            EXPECT_EQ(ta, read_file(dir.path() + "/b/unit-" + unit + "/" + file)) << unit << file;
        }
}

TEST(Vanefield, TwoUnitsOfOneAddressAnsweringTogetherAreACollisionNeverAnAnswer) {
    TempDir dir;
    const FieldRun r = run_field(dir, "f",
                                 "master 0 0\n"
                                 "5 100 0\n"
                                 "5 120 0\n"
                                 "6 140 0\n",
                                 "@12 field 05 03 00 00 00 13 expect none\n"
                                 "@13 field 06 03 00 05 00 01 expect 06 03 02 00 1C\n",
                                 15);
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err << r.script_log;
    const auto answers = lines_with(r.air_log, ": 05 03 26 ");
    ASSERT_EQ(answers.size(), 2u) << r.air_log;
    EXPECT_TRUE(has(answers[0], "| heard by none | collided at master,5#2,6 (with #"))
        << answers[0];
    EXPECT_TRUE(has(answers[1], "| heard by none | collided at master,5,6 (with #")) << answers[1];
    EXPECT_FALSE(has(r.script_log, "field < 05")) << r.script_log;
}

TEST(Vanefield, APowerCutAndAWorldActionReachOneUnitOnly) {
    TempDir dir;
    const FieldRun r = run_field(
        dir, "p",
        "master 0 0\n"
        "1 100 0\n"
        "2 200 0\n",
        "@12 unit 2 power cut 20\n"
        "@12 unit 1 world encoder elevation pulled\n"
        "@15 field 02 03 00 05 00 01 expect none\n"
        "@16 field 01 03 00 05 00 01 expect 01 03 02 00 1C\n"
        "@45 field 02 03 00 05 00 01 expect 02 03 02 00 1C\n",
        50,
        "--trace-units all --field-trace " + dir.path() + "/field.csv " + "--field-trace-every 5");
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err << r.script_log;
    EXPECT_TRUE(has(r.result.err, "unit 2: [      32.0 s] the board restarts: power cut"))
        << r.result.err;
    EXPECT_FALSE(has(r.result.err, "unit 1: [")) << r.result.err;
    const std::string field = read_file(dir.path() + "/field.csv");
    EXPECT_TRUE(has(field, "\n20.000,2,2,200.0,0.0,off,")) << field;
    EXPECT_TRUE(has(field, "\n45.000,2,2,200.0,0.0,stopped,")) << field;
    // The pulled cable shows in unit 1's warnings and nowhere else.
    EXPECT_TRUE(has(field, "\n45.000,1,1,100.0,0.0,faulted,")) << field;
    const std::string t2 = read_file(dir.path() + "/p/unit-2/trace.csv");
    EXPECT_FALSE(has(t2, ",0x00000010,")) << t2;
    // The field's picture at an instant of the trace; a file that is no field trace is refused.
    const std::string png = dir.path() + "/field.png";
    auto plot = run_command(std::string(SOLVANE_BINARY_DIR) + "/vanectl plot " + dir.path() +
                            "/field.csv --field --at 22 -o " + png);
    EXPECT_EQ(plot.exit_code, 0) << plot.err;
    EXPECT_TRUE(has(plot.out, "(2 units at 20 s)")) << plot.out;
    EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
    auto bad = run_command(std::string(SOLVANE_BINARY_DIR) + "/vanectl plot " + dir.path() +
                           "/p/unit-1/trace.csv --field -o " + png);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_TRUE(has(bad.err, "has no column unit")) << bad.err;
}

TEST(Vanefield, AUnitWhoseModuleIsSetToAnotherChannelLeavesTheMastersChannel) {
    TempDir dir;
    const FieldRun r = run_field(dir, "c",
                                 "master 0 0\n"
                                 "1 100 0\n"
                                 "2 200 0\n",
                                 // Register 206, the module's channel: the controller writes it to
                                 // its module within seconds.
                                 "@12 field 02 06 00 CE 00 05 expect 02 06 00 CE 00 05\n"
                                 "@25 field 02 03 00 05 00 01 expect none\n"
                                 "@26 field 01 03 00 05 00 01 expect 01 03 02 00 1C\n",
                                 28);
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err << r.script_log;
}

// The status line and the field trace count a unit by its mode's class in the one mode table,
// as the console and vanectl do: manual and service modes by their names, never "other".
TEST(Vanefield, TheStatusLineAndTheFieldTraceCountAUnitByItsModesClass) {
    TempDir dir;
    const std::string script =
        "@12 field 01 06 00 02 00 1A expect 01 06 00 02 00 1A\n"  // manual-south
        "@14 field 02 06 00 02 00 40 expect 02 06 00 02 00 40\n"  // maintenance
        "@16 field 03 06 00 02 00 90 expect none\n";              // beyond the master's radio
    const FieldRun r =
        run_field(dir, "m", kLineOfThree, script, 25,
                  "--status 20 --field-trace " + dir.path() + "/m.field --field-trace-every 20");
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err << r.script_log;
    EXPECT_EQ(lines_with(r.script_log, "expect ok").size(), 3u) << r.script_log;
    EXPECT_TRUE(has(r.result.out,
                    "units 3: 0 tracking, 1 stopped, 0 protective, 0 faulted, "
                    "1 manual, 1 service |"))
        << r.result.out;
    EXPECT_FALSE(has(r.result.out, "other")) << r.result.out;
    const std::string trace = read_file(dir.path() + "/m.field");
    EXPECT_TRUE(has(trace, "20.000,1,1,100.0,0.0,manual,26,")) << trace;
    EXPECT_TRUE(has(trace, "20.000,2,2,200.0,0.0,service,64,")) << trace;
}

TEST(Vanefield, AGustFrontReachesEachUnitWhenItCrossesIt) {
    TempDir dir;
    // The front comes from the west at 10 m/s: it reaches x = 0 at 10 s, x = 100 at 20 s and
    // x = 250 at 35 s, and each feels 20 m/s for 8 s.
    const FieldRun r = run_field(dir, "g",
                                 "master 0 0\n"
                                 "1 0 0\n"
                                 "2 100 50\n"
                                 "3 250 -50\n",
                                 "@5 world wind 4\n"
                                 "@10 gust 20 from 270 speed 10 for 8\n",
                                 50, "--trace-units all");
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err;
    struct Expect {
        const char* unit;
        int from, to;
    };
    for (const Expect& e : {Expect{"1", 10, 18}, Expect{"2", 20, 28}, Expect{"3", 35, 43}}) {
        std::istringstream in(read_file(dir.path() + "/g/unit-" + e.unit + "/world.csv"));
        std::string line;
        std::getline(in, line);
        int rows = 0;
        while (std::getline(in, line)) {
            double t = 0, wind = 0;
            std::vector<std::string> cols;
            std::stringstream ss(line);
            for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
            ASSERT_GE(cols.size(), 10u);
            t = std::stod(cols[0]);
            wind = std::stod(cols[9]);
            const double want = t >= e.from && t < e.to ? 20 : t >= 5 ? 4 : 0;
            EXPECT_EQ(wind, want) << "unit " << e.unit << " at " << t;
            ++rows;
        }
        EXPECT_GT(rows, 40);
    }
}

TEST(Vanefield, ALayoutOrScriptThatDoesNotReadStopsTheFieldBeforeItRuns) {
    TempDir dir;
    const FieldRun bad_layout = run_field(dir, "l", "master 0 0\n1 0 0 colour=red\n", "", 5);
    EXPECT_EQ(bad_layout.result.exit_code, 2);
    EXPECT_TRUE(has(bad_layout.result.err, "l.layout:2: 'colour=red'")) << bad_layout.result.err;
    const FieldRun bad_script =
        run_field(dir, "s", "master 0 0\n1 0 0\n", "@3 unit 9 power cut\n", 5);
    EXPECT_EQ(bad_script.result.exit_code, 2);
    EXPECT_TRUE(has(bad_script.result.err, "s.script:1: no unit named 9")) << bad_script.result.err;
}

}  // namespace
