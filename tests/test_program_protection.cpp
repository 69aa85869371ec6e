// The controller's protection of the mirror, run whole: the program under a scripted master in
// simulated time, read back from its trace (the measured angles come through the encoder
// frames) and from the event log in its internal flash. A rain sweep at the default soft limits,
// at a raised east limit and with the motor's leads exchanged; a brake held against a target
// beyond a limit; a field link lost in the evening or under the midnight sun; and a hail stow
// while the link is silent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

// One row of the trace, by column name.
struct Row {
    std::map<std::string, std::string> cell;
    double num(const std::string& column) const { return std::stod(cell.at(column)); }
    const std::string& text(const std::string& column) const { return cell.at(column); }
    // The time of day, hours.
    double hours() const {
        const std::string& t = text("time");
        return std::stoi(t.substr(0, 2)) + std::stoi(t.substr(3, 2)) / 60.0 +
               std::stoi(t.substr(6, 2)) / 3600.0;
    }
};

std::vector<Row> ReadTrace(const std::string& path) {
    std::vector<Row> rows;
    std::istringstream in(support::read_file(path));
    std::string line, cell;
    std::vector<std::string> header;
    std::getline(in, line);
    for (std::stringstream hs(line); std::getline(hs, cell, ',');) header.push_back(cell);
    while (std::getline(in, line)) {
        Row r;
        std::stringstream ls(line);
        for (size_t i = 0; i < header.size() && std::getline(ls, cell, ','); ++i)
            r.cell[header[i]] = cell;
        rows.push_back(r);
    }
    return rows;
}

// One entry of the event log as stored: time stamp, record type, four data words.
struct Entry {
    int month, day, hour, minute, second;
    uint16_t type;
    uint16_t data[4];
    double hours() const { return hour + minute / 60.0 + second / 3600.0; }
    bool event(uint16_t code) const { return type == 4 && data[0] == code; }
};

// Every entry of both log sectors of the internal flash, the full sector's first.
std::vector<Entry> ReadLog(const std::string& flash_path) {
    const std::string f = support::read_file(flash_path);
    const size_t bases[2] = {0xA0000, 0xC0000};
    std::vector<Entry> sector[2];
    uint16_t header[2] = {0xFFFF, 0xFFFF};
    for (int k = 0; k < 2; ++k) {
        if (f.size() < bases[k] + 0x20000) continue;
        std::memcpy(&header[k], f.data() + bases[k], 2);
        for (size_t i = 1; i < 8192; ++i) {
            uint16_t w[8];
            std::memcpy(w, f.data() + bases[k] + 16 * i, sizeof w);
            if (w[0] == 0xFFFF) break;
            sector[k].push_back({w[0] & 0xFF,
                                 w[1] >> 8,
                                 w[1] & 0xFF,
                                 w[2] >> 8,
                                 w[2] & 0xFF,
                                 w[3],
                                 {w[4], w[5], w[6], w[7]}});
        }
    }
    const int first = header[1] == 0x5A5A ? 1 : 0;
    std::vector<Entry> all = sector[first];
    all.insert(all.end(), sector[1 - first].begin(), sector[1 - first].end());
    return all;
}

struct ProgramRun {
    std::vector<Row> trace;
    std::vector<Entry> log;
    std::vector<Entry> events(uint16_t code) const {
        std::vector<Entry> r;
        for (const Entry& e : log)
            if (e.event(code)) r.push_back(e);
        return r;
    }
};

// Runs the controller from `clock` (site local time) for `seconds` with the scripted master.
ProgramRun RunProgram(const std::string& clock, const std::string& script, int seconds,
                      int trace_every, const std::string& program = kSolvane) {
    support::TempDir dir;
    std::ofstream(dir.path() + "/s.txt") << script;
    const auto r = support::run_command(
        program + " --data " + dir.path() + "/d --service none --speed max --until " +
        std::to_string(seconds) + " --clock " + clock + " --script " + dir.path() +
        "/s.txt --script-log " + dir.path() + "/log.txt --trace " + dir.path() +
        "/t.csv --trace-every " + std::to_string(trace_every));
    EXPECT_EQ(r.exit_code, 0) << r.err << support::read_file(dir.path() + "/log.txt");
    return {ReadTrace(dir.path() + "/t.csv"), ReadLog(dir.path() + "/d/internal-flash.bin")};
}

constexpr uint16_t kStartUp = 1, kNoComm = 3, kEBrake = 9, kWBrake = 10, kOtherModeNoComm = 25,
                   kNightNoComm = 26;
constexpr uint16_t kModeSet = 2, kByTheMaster = 1;
constexpr uint16_t kReversed = 2;  // alarm code: the elevation motor turned the wrong way

// The master's writes: the link-loss protection on (register 98), a work mode (register 2).
const char* const kProtectionOn = "01 06 00 62 00 01";
std::string Mode(const char* code) {
    return std::string("01 06 00 02 00 ") + code;
}

// Rain from 08:00: the sweep between 60 degrees (or one inside the east limit) and one degree
// inside the west limit (91 by default), through the measured angle.
struct RainCase {
    const char* what;
    const char* script;  // the master's writes and the world's actions, in time order
    int seconds;
    double low, high;   // the ends of the sweep
    int tops, bottoms;  // visits to each end at least
    uint16_t alarm;     // an alarm the case must raise, or 0
};
void PrintTo(const RainCase& c, std::ostream* os) {
    *os << c.what;
}

class RainRun : public testing::TestWithParam<RainCase> {};

TEST_P(RainRun, SweepsInsideTheSoftLimitsAndKeepsTheLog) {
    const RainCase& c = GetParam();
    if (support::kSanitized)
        GTEST_SKIP() << "most of an hour of the whole program: the optimised run has it; under the "
                        "sanitizers the held brake and the hail runs go through the same code";
    const ProgramRun run = RunProgram("2024-06-21T08:00:00", c.script, c.seconds, 5);
    // The brake never needs to act, so its records cannot push out the others.
    EXPECT_LT(run.events(kEBrake).size() + run.events(kWBrake).size(), 100u);
    ASSERT_FALSE(run.log.empty());
    EXPECT_TRUE(run.log.front().event(kStartUp));
    bool rain_entry = false;
    for (const Entry& e : run.log)
        rain_entry |= e.type == kModeSet && e.data[0] == 0x21 && e.data[2] == kByTheMaster;
    EXPECT_TRUE(rain_entry);

    // There and back between the ends, never beyond the upper one, and once at the lower end
    // never far below it.
    int tops = 0, bottoms = 0;
    bool going_up = true, swept = false;
    for (const Row& r : run.trace) {
        if (r.num("work_mode") != 0x21) continue;
        SCOPED_TRACE(r.text("time"));
        const double angle = r.num("angle0");
        EXPECT_LE(r.num("target0"), c.high);
        EXPECT_LE(angle, c.high);
        if (angle >= c.low - 0.5) swept = true;
        if (swept) {
            EXPECT_GE(angle, c.low - 0.5);
        }
        if (going_up && angle >= c.high - 1.5) {
            ++tops;
            going_up = false;
        } else if (!going_up && angle <= c.low + 1.5) {
            ++bottoms;
            going_up = true;
        }
    }
    EXPECT_GE(tops, c.tops);
    EXPECT_GE(bottoms, c.bottoms);
    if (c.alarm != 0) {
        bool raised = false;
        for (const Entry& e : run.log) raised |= e.type == 1 && e.data[0] == c.alarm;
        EXPECT_TRUE(raised) << "alarm " << c.alarm;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProgramProtection, RainRun,
    testing::Values(
        RainCase{"an hour at the default limits", "@13 service 01 06 00 02 00 21\n", 3612, 60, 90,
                 3, 2, 0},
        // East soft limit 65 (registers 103/104, a float).
        RainCase{"east limit raised to 65",
                 "@12 service 01 10 00 67 00 02 04 42 82 00 00\n@13 service 01 06 00 02 00 21\n",
                 2400, 66, 90, 2, 1, 0},
        // The leads exchanged while the mirror pauses at 70: the next step starts the wrong
        // way, until the controller finds it out and turns its mounting sense round.
        RainCase{"the elevation motor's leads exchanged in a pause",
                 "@13 service 01 06 00 02 00 21\n@480 world reverse elevation on\n", 2400, 60, 90,
                 2, 1, kReversed}));

TEST(ProgramProtection, ABrakeHeldAgainstATargetBeyondTheLimitIsRecordedOnce) {
    // West soft limit 80 (registers 105/106, a float), then maintenance, whose position is 90:
    // the mirror climbs to the limit and the loop keeps asking to drive on.
    const ProgramRun run = RunProgram("2024-06-21T10:00:00",
                                      "@12 service 01 10 00 69 00 02 04 42 A0 00 00\n"
                                      "@13 service " +
                                          Mode("40") + "\n",
                                      1000, 10);
    ASSERT_FALSE(run.trace.empty());
    const Row& last = run.trace.back();
    EXPECT_EQ(last.num("target0"), 90.0);
    EXPECT_GT(last.num("angle0"), 79.0);  // it got to the limit
    for (const Row& r : run.trace) EXPECT_LT(r.num("angle0"), 81.0) << r.text("time");
    EXPECT_EQ(run.events(kWBrake).size(), 1u);
    EXPECT_TRUE(run.events(kEBrake).empty());
    EXPECT_LT(run.log.size(), 40u);
}

// The evening's link loss: the master writes its last frame at 20:00 over the radio; the
// night's flags follow after the protect wait (30 min), and the link-loss position as soon
// as the next day begins.
TEST(ProgramProtection, ALinkLostInTheEveningIsNoticedAtTheNextSunrise) {
    if (support::kSanitized)
        GTEST_SKIP() << "hours of the whole program: the optimised run has it, the sanitizers a "
                        "sample of the shorter runs";
    const ProgramRun run = RunProgram("2024-06-21T19:59:46",
                                      std::string("@12 field ") + kProtectionOn + "\n@13 field " +
                                          Mode("20") + "\n@14 field 01 03 00 00 00 01\n",
                                      32174, 60);  // to 04:56 the next day
    ASSERT_FALSE(run.trace.empty());
    const double sunrise = run.trace.back().num("sunrise");
    for (uint16_t code : {kOtherModeNoComm, kNightNoComm}) {
        const auto e = run.events(code);
        ASSERT_EQ(e.size(), 1u) << code;
        EXPECT_EQ(e[0].data[2], 2);
        EXPECT_EQ(e[0].day, 21);
        EXPECT_EQ(e[0].hour * 100 + e[0].minute, 2030);
    }
    const auto lost = run.events(kNoComm);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].data[2], 2);
    EXPECT_EQ(lost[0].day, 22);
    EXPECT_GE(lost[0].hours(), sunrise);
    EXPECT_LE(lost[0].hours(), sunrise + 2.0 / 60);
    // From then on axis 0 holds the link-loss position (BackAngle, 90) instead of the sun.
    int protected_rows = 0;
    for (const Row& r : run.trace) {
        if (r.text("date") != "2024-06-22" || r.hours() < lost[0].hours() + 1.0 / 60) continue;
        SCOPED_TRACE(r.text("time"));
        EXPECT_EQ(r.num("work_mode"), 0x20);
        EXPECT_EQ(r.num("target0"), 90.0);
        if (r.num("sun_elevation") > 0.1) ++protected_rows;
    }
    EXPECT_GE(protected_rows, 2);
}

// At 70 N in June the sun neither rises nor sets: by day all day, so a link lost at 20:00 is
// the daytime case, the link-loss position after 15 minutes. The main configuration keeps its
// plant's place, so the tube build, which takes a written site, runs it: with the sun's azimuth
// outside its tube's band (about 300 degrees at 20:00) it holds the mirror where it stands.
TEST(ProgramProtection, UnderTheMidnightSunALostLinkIsNoticedAfterFifteenMinutes) {
    if (support::kSanitized)
        GTEST_SKIP() << "hours of the whole program: the optimised run has it, the sanitizers a "
                        "sample of the shorter runs";
    // Longitude 19 E, latitude 70 N, time zone +1 (registers 391 to 396, floats).
    const ProgramRun run =
        RunProgram("2024-06-21T19:59:46",
                   "@11 field 01 10 01 87 00 06 0C 41 98 00 00 42 8C 00 00 3F 80 "
                   "00 00\n@12 field " +
                       std::string(kProtectionOn) + "\n@13 field " + Mode("20") +
                       "\n@14 field 01 03 00 00 00 01\n",
                   1064, 30, std::string(SOLVANE_BINARY_DIR) + "/solvane-tube");  // to 20:17:30
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.back().text("sunrise"), "nan");
    EXPECT_EQ(run.trace.back().text("sunset"), "nan");
    const auto lost = run.events(kNoComm);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].data[2], 2);
    EXPECT_EQ(lost[0].hour * 100 + lost[0].minute, 2015);
    EXPECT_TRUE(run.events(kNightNoComm).empty());
    int tracking = 0, protecting = 0;
    for (const Row& r : run.trace) {
        if (r.num("work_mode") != 0x20 || r.hours() < 20.0) continue;
        SCOPED_TRACE(r.text("time"));
        if (r.hours() < lost[0].hours()) {
            EXPECT_GT(r.num("sun_elevation"), 9.0);               // the sun up at 20:00 and after
            EXPECT_NEAR(r.num("target0"), r.num("angle0"), 0.5);  // held where it stands
            ++tracking;
        } else if (r.hours() > lost[0].hours() + 1.0 / 60) {
            EXPECT_EQ(r.num("target0"), 90.0);
            ++protecting;
        }
    }
    EXPECT_GE(tracking, 20);
    EXPECT_GE(protecting, 2);
}

// A hail stow (axis 0 to 0 degrees) is not lifted to the link-loss position when the master
// falls silent: the silence is noticed and recorded, the mirror stays down.
TEST(ProgramProtection, AHailStowStaysPutWhileTheLinkIsSilent) {
    const ProgramRun run =
        RunProgram("2024-06-21T10:00:00",
                   std::string("@12 field ") + kProtectionOn + "\n@13 field " + Mode("70") + "\n",
                   1020, 10);  // to 10:17
    const auto lost = run.events(kNoComm);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].hour * 100 + lost[0].minute, 1015);
    int rows = 0;
    for (const Row& r : run.trace) {
        if (r.num("work_mode") != 0x70) continue;
        SCOPED_TRACE(r.text("time"));
        const double a = r.num("angle0");
        EXPECT_EQ(r.num("target0"), 0.0);
        EXPECT_LE(std::fmin(a, 360.0 - a), 0.5);  // at 0, read either side of it
        ++rows;
    }
    EXPECT_GE(rows, 95);
}

}  // namespace
