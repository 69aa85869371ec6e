// What an operator and a plant's master meet, run whole: the program under a scripted master in
// simulated time, its replies read from the script's log and set against the world's truth. The
// motor currents in their unit, the echo of an update's start whatever the save task was doing,
// a site that holds across a restart as it was read back, and a seized axis named as itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

struct ProgramRun {
    int exit_code = 0;
    std::string out, err, log;  // stdout (status lines), stderr, the script's log
    std::string dir;
};

// Runs the main program from 10:00 on 21 June for `seconds` at full speed with `script`.
ProgramRun RunScript(const support::TempDir& dir, const std::string& script, int seconds,
                     const std::string& extra = "") {
    std::ofstream(dir.path() + "/s.txt") << script;
    const auto r = support::run_command(kSolvane + " --data " + dir.path() +
                                        "/d --speed max --until " + std::to_string(seconds) +
                                        " --clock 2024-06-21T10:00:00 --script " + dir.path() +
                                        "/s.txt --script-log " + dir.path() + "/log.txt " + extra);
    return {r.exit_code, r.out, r.err, support::read_file(dir.path() + "/log.txt"), dir.path()};
}

// The replies on `port` in the script's log: their time and bytes.
struct Reply {
    double at;
    std::vector<uint8_t> bytes;
};
std::vector<Reply> Replies(const std::string& log, const std::string& port) {
    std::vector<Reply> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string at, p, dir;
        if (!(f >> at >> p >> dir) || p != port || dir != "<") continue;
        Reply r{std::stod(at.substr(1)), {}};
        std::string b;
        while (f >> b) r.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
        out.push_back(r);
    }
    return out;
}

// A CSV file as rows of named columns.
std::vector<std::map<std::string, std::string>> Csv(const std::string& path) {
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(support::read_file(path));
    std::string line, cell;
    std::vector<std::string> head;
    std::getline(in, line);
    for (std::stringstream hs(line); std::getline(hs, cell, ',');) head.push_back(cell);
    while (std::getline(in, line)) {
        std::map<std::string, std::string> r;
        std::stringstream ls(line);
        for (size_t i = 0; i < head.size() && std::getline(ls, cell, ','); ++i) r[head[i]] = cell;
        rows.push_back(r);
    }
    return rows;
}

// Registers 40 and 42 carry the axes' motor currents in tenths of an ampere: while both axes
// run to the morning sun, each reads what the world's motor draws (its average over the second
// before the read, within the register's tenth and the driver's own averaging).
TEST(ProgramOperator, MotorCurrentRegistersReadTheWorldsCurrentInTenthsOfAnAmpere) {
    support::TempDir dir;
    const ProgramRun run =
        RunScript(dir,
                  "@12 service 01 06 00 02 00 20\n"  // tracking
                  "@25 service 01 03 00 28 00 03\n"  // registers 40 to 42
                  "@35 service 01 03 00 28 00 03\n"
                  "@45 service 01 03 00 28 00 03\n",
                  47, "--world-trace " + dir.path() + "/w.csv --trace-every 0.01");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto world = Csv(dir.path() + "/w.csv");
    int reads = 0;
    for (const Reply& r : Replies(run.log, "service")) {
        if (r.bytes.size() != 11 || r.bytes[1] != 0x03) continue;
        ++reads;
        SCOPED_TRACE(r.at);
        for (int axis = 0; axis < 2; ++axis) {
            const int16_t wire =
                static_cast<int16_t>(r.bytes[3 + 4 * axis] << 8 | r.bytes[4 + 4 * axis]);
            double sum = 0;
            int n = 0;
            for (const auto& w : world) {
                const double t = std::stod(w.at("sim_s"));
                if (t < r.at - 1.0 || t > r.at) continue;
                sum += std::stod(w.at(axis == 0 ? "motor0_current" : "motor1_current"));
                ++n;
            }
            ASSERT_GT(n, 50);
            const double truth = sum / n;
            EXPECT_GT(truth, 0.2) << "axis " << axis << " runs";
            EXPECT_NEAR(wire / 10.0, truth, 0.15) << "axis " << axis << " reads " << wire;
        }
    }
    EXPECT_EQ(reads, 3);
}

// An update's start is echoed before the staging flash's erase holds interrupts off, whatever
// the save task's phase: the configuration saves before it move that phase about.
TEST(ProgramOperator, AnUpdateStartIsEchoedWhateverTheSavesBeforeIt) {
    for (int saves = 0; saves <= 11; ++saves) {
        SCOPED_TRACE(std::to_string(saves) + " saving writes before the start");
        support::TempDir dir;
        std::string script;
        for (int i = 1; i <= saves; ++i)
            script += "@" + std::to_string(10 + 2 * i) + " service 01 06 00 29 00 0" +
                      std::to_string(i % 2) + "\n";  // the log switch, stored
        script += "@40 service 01 64 00 1C 00 00 expect 01 64 00 1C ?? ??\n";
        const ProgramRun run = RunScript(dir, script, 42);
        EXPECT_EQ(run.exit_code, 0) << run.log;
        EXPECT_NE(run.log.find("@40"), std::string::npos);
    }
}

// A site written over the link reads back as it then holds, across a restart too: the main
// configuration keeps its plant's place and takes the time zone, so no restart leaves it at the
// plant's place under a zone (and a clock) set for another place.
TEST(ProgramOperator, TheSiteReadBackAfterAWriteIsTheOneAfterARestart) {
    support::TempDir dir;
    const ProgramRun run =
        RunScript(dir,
                  // Zurich: 8.55 E, 47.37 N, UTC+1 (registers 391 to 396).
                  "@12 service 01 10 01 87 00 06 0C 41 08 CC CD 42 3D 7A E1 3F 80 00 00\n"
                  "@14 service 01 03 01 87 00 06\n"
                  "@16 service 01 06 00 02 00 FF\n"  // a reset request
                  "@40 service 01 03 01 87 00 06\n",
                  42);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<Reply> reads;
    for (const Reply& r : Replies(run.log, "service"))
        if (r.bytes.size() == 17 && r.bytes[1] == 0x03) reads.push_back(r);
    ASSERT_EQ(reads.size(), 2u) << run.log;
    EXPECT_EQ(reads[0].bytes, reads[1].bytes) << "the site changed across the restart";
    // The plant's place, the written zone.
    EXPECT_EQ(std::vector<uint8_t>(reads[1].bytes.begin() + 3, reads[1].bytes.begin() + 15),
              (std::vector<uint8_t>{0x42, 0xF2, 0xF1, 0xFE, 0x41, 0xF9, 0xDA, 0x89, 0x3F, 0x80,
                                    0x00, 0x00}));
}

// A seized azimuth raises the no-movement bit that both axes share in the reported word; the
// status line and the trace, which see each axis's own word, name the azimuth, not the
// elevation.
TEST(ProgramOperator, ASeizedAzimuthIsNamedAsTheAzimuth) {
    support::TempDir dir;
    const ProgramRun run =
        RunScript(dir,
                  "@11 world seize azimuth on\n"
                  "@12 service 01 06 00 02 00 20\n",
                  120, "--status 10 --trace " + dir.path() + "/t.csv --trace-every 5");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string last = run.out.substr(run.out.rfind("[ "));
    EXPECT_NE(last.find("faults azimuth:not-moving"), std::string::npos) << last;
    EXPECT_EQ(run.out.find("elevation:not-moving"), std::string::npos) << run.out;
    const auto trace = Csv(dir.path() + "/t.csv");
    ASSERT_FALSE(trace.empty());
    const auto& row = trace.back();
    EXPECT_EQ(row.at("faults0"), "0x00");
    EXPECT_EQ(row.at("faults1"), "0x20");
    EXPECT_EQ(std::stoul(row.at("warning0"), nullptr, 16) & 0x20u, 0x20u)
        << "the reported word carries the shared bit";
}

}  // namespace
