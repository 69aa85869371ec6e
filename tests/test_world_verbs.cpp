// The world's verbs are one table: a script's words reach the model through the verb's own row,
// a word the row does not take is refused with the row's reason, and the list that the programs'
// --help and the README show is the table's, so none of them can tell of a verb the parser does
// not take, or take one they do not tell of.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sky.h"
#include "sim/world_actions.h"
#include "tests/support.h"

namespace {

// The words of a row with the first word of each set and `number` for each number.
std::string words_for(const sim::WorldVerb& v, double number) {
    std::ostringstream s;
    s << v.name;
    for (size_t i = 0; i < v.arity; ++i) {
        s << ' ';
        if (v.args[i].words.empty())
            s << number;
        else
            s << v.args[i].words[0].word;
    }
    return s.str();
}

// The world the cases change, put back after each.
class WorldVerbs : public testing::Test {
  protected:
    void SetUp() override {
        supply_ = world().supply.levels();
        params_[0] = world().elevation.params();
        params_[1] = world().azimuth.params();
    }
    void TearDown() override { reset(); }
    void reset() {
        sim::SolvaneWorld& w = world();
        sim::WorldAction calm;
        sim::apply_world_action(w, calm);  // wind 0
        for (sim::BldcMotor* m : {&w.elevation, &w.azimuth}) {
            m->set_seized(false);
            m->set_slipping(false);
        }
        w.elevation.params() = params_[0];
        w.azimuth.params() = params_[1];
        w.elevation_encoder.set_connected(true);
        w.azimuth_encoder.set_connected(true);
        w.supply.set(supply_);
        sim::set_sun_clouded(false);
    }
    static sim::SolvaneWorld& world() { return sim::solvane_world(); }

    sim::SupplyLevels supply_{};
    sim::BldcParams params_[2]{};
};

// Each row's words, parsed and applied, reach that row's model and no other: a row wired to
// another verb's action, or a verb the parser hands to the wrong row, shows here. Every row must
// have a case.
TEST_F(WorldVerbs, EveryRowActsThroughItsOwnRow) {
    struct Case {
        const char* words;
        std::function<bool(sim::SolvaneWorld&)> done;
    };
    const Case cases[] = {
        {"wind 20",
         [](sim::SolvaneWorld& w) {
             return sim::wind_speed_ms() == 20 &&
                    w.elevation.shaft_load_nm() * w.elevation.params().ratio > 139.9;
         }},
        {"seize azimuth on",
         [](sim::SolvaneWorld& w) { return w.azimuth.seized() && !w.elevation.seized(); }},
        {"slip 0 on",
         [](sim::SolvaneWorld& w) { return w.elevation.slipping() && !w.azimuth.slipping(); }},
        {"reverse 1 on",
         [](sim::SolvaneWorld& w) {
             return w.azimuth.params().leads_swapped && !w.elevation.params().leads_swapped;
         }},
        {"encoder azimuth pulled",
         [](sim::SolvaneWorld& w) {
             return !w.azimuth_encoder.connected() && w.elevation_encoder.connected();
         }},
        {"supply 18",
         [](sim::SolvaneWorld& w) {
             return w.supply.levels().motor_v == 18 && w.elevation.params().supply_v == 18 &&
                    w.azimuth.params().supply_v == 18;
         }},
        {"battery 21.5", [](sim::SolvaneWorld& w) { return w.supply.levels().battery_v == 21.5; }},
        {"temperature battery -5",
         [](sim::SolvaneWorld& w) {
             return w.supply.levels().battery_c == -5 && w.supply.levels().board_c != -5;
         }},
        {"cloud on", [](sim::SolvaneWorld&) { return sim::sun_clouded(); }},
    };
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        reset();
        sim::WorldAction a;
        std::string error;
        ASSERT_TRUE(sim::parse_world_action(c.words, &a, &error)) << error;
        const sim::WorldVerb& row = sim::world_verbs()[a.verb];
        EXPECT_EQ(std::string(c.words).rfind(std::string(row.name) + " ", 0), 0u) << row.name;
        EXPECT_FALSE(c.done(world())) << "before the action";
        sim::apply_world_action(world(), a);
        EXPECT_TRUE(c.done(world()));
        covered.insert(row.name);
    }
    for (const sim::WorldVerb& v : sim::world_verbs())
        EXPECT_TRUE(covered.count(v.name)) << "no case for " << v.name;
}

// Bad words are refused with what the word should have been, word for word as before the table.
TEST(WorldVerbsRefused, EachWithTheReasonOfItsWord) {
    struct Bad {
        const char* words;
        const char* error;
    };
    const Bad cases[] = {
        {"wind", "wind takes a speed of 0 to 100 m/s"},
        {"wind -3", "wind takes a speed of 0 to 100 m/s"},
        {"wind fast", "wind takes a speed of 0 to 100 m/s"},
        {"wind 100.01", "wind takes a speed of 0 to 100 m/s"},
        {"wind 12 V", "wind takes a speed of 0 to 100 m/s"},
        {"supply 41", "supply takes the motor supply, 0 to 40 V"},
        {"battery 36.5", "battery takes the battery voltage, 0 to 36 V"},
        {"temperature motor 40", "temperature needs board or battery"},
        {"temperature board", "temperature takes -30 to 100 degC"},
        {"temperature battery -31", "temperature takes -30 to 100 degC"},
        {"temperature board 65 x", "too many words in a world action"},
        {"cloud", "cloud needs on or off"},
        {"cloud on now", "cloud needs on or off"},
        {"encoder pulled", "encoder needs an axis (elevation, azimuth, 0 or 1)"},
        {"encoder 2 plugged", "encoder needs an axis (elevation, azimuth, 0 or 1)"},
        {"encoder elevation on", "encoder elevation needs pulled or plugged"},
        {"seize roll on", "seize needs an axis (elevation, azimuth, 0 or 1)"},
        {"seize elevation", "seize elevation needs on or off"},
        {"slip 1 maybe", "slip 1 needs on or off"},
        {"reverse azimuth on now", "too many words in a world action"},
        {"hail 3", "unknown world action 'hail'"},
        {"", "unknown world action ''"},
    };
    for (const Bad& c : cases) {
        sim::WorldAction a;
        std::string error;
        EXPECT_FALSE(sim::parse_world_action(c.words, &a, &error)) << c.words;
        EXPECT_EQ(error, c.error) << c.words;
    }
}

// The list --help and the README show: one entry per row, in the table's order, each with the
// range its parser holds to, and nothing else but the axis words.
TEST(WorldVerbsList, EveryEntryIsARowWithTheRangeItsParserTakes) {
    const std::string help = sim::world_actions_help();
    std::vector<std::string> entries;  // an entry's line and its continuation
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(std::string(24, ' '), 0) == 0 && !entries.empty())
            entries.back() += line;
        else
            entries.push_back(line);
    }
    const auto verbs = sim::world_verbs();
    ASSERT_EQ(entries.size(), verbs.size() + 1) << help;
    EXPECT_EQ(entries.back(), "  AXIS: elevation, azimuth, 0 or 1");
    for (size_t i = 0; i < verbs.size(); ++i) {
        const sim::WorldVerb& v = verbs[i];
        const std::string& e = entries[i];
        SCOPED_TRACE(e);
        const std::string synopsis = "  " + sim::world_verb_synopsis(v) + " ";
        EXPECT_EQ(e.rfind(synopsis, 0), 0u);
        EXPECT_NE(std::string(sim::world_action_usage()).find(sim::world_verb_synopsis(v)),
                  std::string::npos);
        // The range the entry tells is the one the words are held to.
        double low = 0, high = 0;
        const size_t to = e.find(" to ");
        if (to == std::string::npos) continue;
        const size_t from = e.rfind(' ', to - 1) + 1;
        ASSERT_EQ(std::sscanf(e.c_str() + from, "%lf to %lf", &low, &high), 2);
        sim::WorldAction a;
        std::string error;
        EXPECT_TRUE(sim::parse_world_action(words_for(v, low), &a, &error)) << error;
        EXPECT_TRUE(sim::parse_world_action(words_for(v, high), &a, &error)) << error;
        EXPECT_FALSE(sim::parse_world_action(words_for(v, low - 0.01), &a, &error));
        EXPECT_FALSE(sim::parse_world_action(words_for(v, high + 0.01), &a, &error));
    }
}

// The programs' --help and the README's list are the table's, word for word.
TEST(WorldVerbsList, TheProgramsHelpAndTheReadmeShowTheTablesList) {
    const std::string list = sim::world_actions_help();
    for (const char* program : {"solvane", "vanefield"}) {
        const auto r =
            support::run_command(std::string(SOLVANE_BINARY_DIR) + "/" + program + " --help");
        EXPECT_EQ(r.exit_code, 0) << program;
        EXPECT_NE(r.out.find(":\n" + list), std::string::npos) << program << "\n" << r.out;
    }
    const std::string readme = support::read_file(SOLVANE_SOURCE_DIR "/README.md");
    const std::string begin = "<!-- world actions: generated from sim/world_actions.cpp -->\n";
    const size_t at = readme.find(begin);
    const size_t end = readme.find("<!-- end of world actions -->", at);
    ASSERT_NE(at, std::string::npos) << "the README's list of world actions";
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(at + begin.size(), end - at - begin.size()), "```\n" + list + "```\n")
        << "the README's list of world actions is not the table's: put `solvane --help`'s in it";
}

}  // namespace
