// End to end: the field tool against the controller program running in real time (--speed 1)
// with its service line on a pseudo-terminal. One controller serves every test of the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "programs/vanectl/link.h"
#include "programs/vanectl/registers.h"
#include "tests/support.h"
#include "tests/vanectl_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vanectl;

class Vanectl : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new support::TempDir;
        service_ = dir_->path() + "/service";
        pid_ = vanectl_support::start_solvane(dir_->path(), service_, "1");
        // The ports are served once the radio and Bluetooth modules are set up (about 10 s).
        LinkOptions o;
        o.port = service_;
        o.retries = 1;
        std::string error;
        for (int i = 0; i < 25 && !up_; ++i) {
            auto link = Link::open(o, &error);
            std::vector<uint16_t> v;
            up_ = link && link->read(0, 1, &v);
            if (!up_) std::this_thread::sleep_for(200ms);
        }
    }
    static void TearDownTestSuite() {
        vanectl_support::stop_program(pid_);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(up_) << "the controller does not answer"; }

    support::CommandResult tool(const std::string& args) {
        return support::run_command(SOLVANE_BINARY_DIR "/vanectl --port " + service_ + " " + args);
    }
    std::unique_ptr<Link> link() {
        LinkOptions o;
        o.port = service_;
        std::string error;
        auto l = Link::open(o, &error);
        EXPECT_TRUE(l) << error;
        return l;
    }
    // The value `vanectl get` prints, without its unit.
    std::string get(const std::string& name) {
        auto r = tool("get " + name);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const size_t eq = r.out.find(" = ");
        if (eq == std::string::npos) return "";
        std::string v = r.out.substr(eq + 3);
        return v.substr(0, v.find_first_of(" \n"));
    }

    static inline support::TempDir* dir_ = nullptr;
    static inline std::string service_;
    static inline pid_t pid_ = -1;
    static inline bool up_ = false;
};

TEST_F(Vanectl, EveryReadableEntryIsServedAndBothSetsAgree) {
    auto l = link();
    ASSERT_TRUE(l);
    // The main table in a few blocks; the log-control registers one by one, since only some
    // of that range answers a read.
    std::map<int, uint16_t> wire;
    for (auto [start, count] :
         {std::pair{0, 100}, std::pair{100, 119}, std::pair{300, 22}, std::pair{384, 46}}) {
        std::vector<uint16_t> w;
        ASSERT_TRUE(l->read(static_cast<uint16_t>(start), static_cast<uint16_t>(count), &w))
            << start << "+" << count << ": " << l->error();
        for (int i = 0; i < count; ++i) wire[start + i] = w[static_cast<size_t>(i)];
    }
    std::map<std::string, std::vector<uint16_t>> words;
    for (const Register& r : register_table()) {
        if (!r.readable()) continue;
        std::vector<uint16_t> w;
        if (r.number >= 10000) {
            EXPECT_TRUE(l->read(r.number, static_cast<uint16_t>(r.width()), &w))
                << r.name << " (" << r.number << "): " << l->error();
        } else {
            ASSERT_TRUE(wire.count(r.number + r.width() - 1)) << r.name << " outside the blocks";
            for (int k = 0; k < r.width(); ++k) w.push_back(wire[r.number + k]);
        }
        words[r.name] = w;
    }
    // The same field through the full-width and the compact register: the same value once
    // decoded (within the compact set's coarser steps, and the seconds between two reads).
    struct Same {
        const char* full;
        const char* compact;
        double tolerance;
    } same[] = {
        {"edition", "c-edition", 0},
        {"device-type", "c-device-type", 0},
        {"protocol-version", "c-protocol-version", 0},
        {"version1", "c-version1", 0},
        {"version2", "c-version2", 0},
        {"pv-voltage", "c-pv-voltage", 0.3},
        {"battery-voltage", "c-battery-voltage", 0.3},
        {"board-temperature", "c-board-temperature", 1},
        {"mode", "c-mode", 0},
        {"longitude", "c-longitude", 0},
        {"latitude", "c-latitude", 0},
        {"timezone", "c-timezone", 0},
        {"tracking-accuracy", "c-tracking-accuracy", 0.01},
        {"over-current", "c-over-current", 0.01},
        {"module-width", "c-module-width", 0.01},
        {"post-spacing", "c-post-spacing", 0.01},
        {"terrain-slope", "c-terrain-slope", 0.01},
        {"terrain-slope-evening", "c-terrain-slope-evening", 0.1},
        {"shift-angle", "c-shift-angle", 0},
        {"address", "c-address", 0},
        {"dock-angle", "c-dock-angle", 0},
        {"back-angle", "c-back-angle", 0},
        {"up-wind-speed-r", "up-wind-speed", 0},
        {"low-stop-time-r", "low-stop-time", 0},
        {"battery-low-trigger", "c-battery-low-trigger", 0},
        {"battery-empty-recovery", "c-battery-empty-recovery", 0},
        {"remote-target", "c-remote-target", 0},
        {"angle", "c-angle", 0.05},
        {"target", "c-target", 0.05},
    };
    for (const Same& s : same) {
        SCOPED_TRACE(std::string(s.full) + " / " + s.compact);
        const Register& f = *find_register(s.full);
        const Register& c = *find_register(s.compact);
        auto a = decode_number(f, words[s.full]), b = decode_number(c, words[s.compact]);
        ASSERT_TRUE(a && b);
        // The compact angles read 0 below zero.
        if (c.encoding == Encoding::kScaled && !c.is_signed && *a < 0) continue;
        EXPECT_NEAR(*a, *b, s.tolerance + 1e-4);
    }
    // The battery pair of the two sets, and the warning word against its compact halves.
    EXPECT_EQ(words["battery"], words["c-battery"]);
    EXPECT_EQ(words["warnings"][0], words["c-warnings1"][0]);
    EXPECT_EQ(words["warnings"][1], words["c-warnings2"][0]);
    // The sun of the float pair and of the hundredths.
    const double elevation =
        *decode_number(*find_register("sun-elevation"), words["sun-elevation"]);
    const double hundredths =
        *decode_number(*find_register("c-sun-elevation"), words["c-sun-elevation"]);
    EXPECT_NEAR(std::max(elevation, 0.0), hundredths, 0.2);
}

TEST_F(Vanectl, WhatTheToolWritesReadsBackTheSameAndThroughTheOtherSet) {
    struct Write {
        const char* name;
        const char* value;
        const char* other;  // the same field in the other set, or null
        const char* shown;  // what the other shows
    } writes[] = {
        {"timezone", "2", "c-timezone", "2"},
        {"c-timezone", "5.5", "timezone", "5.5"},
        {"over-current", "10", "c-over-current", "10.00"},
        {"c-over-current", "1.5", "over-current", "1.5"},
        {"c-tracking-accuracy", "1.25", "tracking-accuracy", "1.25"},
        {"module-width", "2.5", "c-module-width", "2.50"},
        {"c-terrain-slope", "-12.34", "terrain-slope", "-12.34"},
        {"terrain-slope-evening", "-12.3", "c-terrain-slope-evening", "-12.30"},
        {"c-shift-angle", "1.5", "shift-angle", "1.50"},
        {"battery-low-trigger", "2000", "c-battery-low-trigger", "2000"},  // protected
        {"c-battery-empty-recovery", "2100", "battery-empty-recovery", "2100"},
        {"start-soft-limit", "123", nullptr, nullptr},
        {"query-interval", "30", nullptr, nullptr},
        {"c-facing-wind-angles", "40:140", "east-facing-wind-angle", "40"},
        {"c-battery-hot", "70:30", "battery-hot-exit", "30"},
        {"up-wind-speed", "20", "up-wind-speed-r", "20"},
        {"tower-distance", "1234.56", nullptr, nullptr},
        {"remote-target", "30", "c-remote-target", "30"},
        {"wind-speed", "7", "c-wind-speed", "7"},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(std::string(w.name) + " " + w.value);
        auto r = tool(std::string("set ") + w.name + " " + w.value);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        Encoded e = encode(*find_register(w.name), w.value);
        EXPECT_EQ(get(w.name), decode(*find_register(w.name), e.words));
        if (w.other) {
            EXPECT_EQ(get(w.other), w.shown);
        }
    }
    // A value the controller replaces is reported as refused, with what it kept.
    auto r = tool("set post-spacing 1");  // below the module width of 2.5
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("refused 1 and keeps 2.4"), std::string::npos) << r.err;
}

// The main configuration keeps its plant's place: `site` says what the controller refused and
// what it kept, which is what holds; the time zone is taken.
TEST_F(Vanectl, StatusModeTimeSiteAndTheLog) {
    auto r = tool("site 47.37 8.55 2");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("refused longitude 8.55, latitude 47.37: the main configuration keeps "
                         "its plant's place"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("latitude 31.231707, longitude 121.47264, time zone UTC+2"),
              std::string::npos)
        << r.out;
    r = tool("site 31.231707 121.47264 8");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("site: stored; it holds across a restart"), std::string::npos) << r.out;
    EXPECT_EQ(tool("set tracking-accuracy 1.37").exit_code, 0);
    EXPECT_EQ(tool("time 2024-06-21T11:30:00").exit_code, 0);
    r = tool("mode tracking");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "mode = tracking (0x20)\n");
    std::this_thread::sleep_for(1500ms);  // the clock and sun tasks take the new values

    r = tool("status");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* part :
         {"firmware   type 28, version 779 (0x030B), main configuration; edition 768",
          "protocol version 0 (not set by this firmware)", "mode       tracking (0x20)",
          "2024-06-21 11:3", "latitude 31.2317, longitude 121.473 (its plant's place",
          "battery    not measured in this system", "charger    not read in this system"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
    EXPECT_NEAR(std::stod(get("sun-elevation")), 80.3, 1.0);
    EXPECT_NEAR(std::stod(get("sun-azimuth")), 142.0, 1.5);

    // --watch runs until interrupted.
    r = support::run_command("timeout --preserve-status -s INT 1.6 " SOLVANE_BINARY_DIR
                             "/vanectl --port " +
                             service_ + " status --watch 0.5");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    size_t pages = 0;
    for (size_t p = 0; (p = r.out.find("controller 1 on", p)) != std::string::npos; ++p) ++pages;
    EXPECT_GE(pages, 2u) << r.out;

    // Every record in words: the master's mode and what the controller made of it, the clock
    // write, the two halves of a float's change joined, and the start-up with its cause.
    r = tool("log 1 1000");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* part :
         {"mode   set by the master: tracking (0x20), was stop (0x00)",
          "mode   switched by the controller to tracking (0x20)",
          "mode   the work mode stored (this record names no mode)",
          "param  clock written: year 2024", "-> 1.37 deg (registers 51-52)",
          "event  start-up: firmware type 28, version 779 (0x030B), main configuration; reset "
          "cause: "}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("register 23: 0 -> 2024"), std::string::npos) << r.out;
    r = tool("log 1 3 --csv");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    EXPECT_EQ(r.out.rfind("number,time,kind,code,detail,data1,data2,data3,data4\n1,2024-", 0), 0u)
        << r.out;
    r = tool("log 2 2 --json");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("[\n {\"number\": 2, \"records\": 1, \"time\": \"2024-", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"number\": 3"), std::string::npos) << r.out;
    // Past the end of the log: nothing, not the window of an earlier read again.
    r = tool("log 60000 5");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("no record from number 60000"), std::string::npos) << r.out;
}

// `time sync` sets the site's local time as the controller's zone makes it from universal time,
// not this computer's local time: the same as the program's --clock host.
TEST_F(Vanectl, TimeSyncIsUniversalTimePlusTheControllersZone) {
    ASSERT_EQ(tool("set timezone -3.5").exit_code, 0);
    auto r = tool("time sync");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("this computer's UTC and the controller's time zone, UTC-3.5"),
              std::string::npos)
        << r.out;
    std::this_thread::sleep_for(1500ms);
    auto l = link();
    ASSERT_TRUE(l);
    std::vector<uint16_t> t;
    ASSERT_TRUE(l->read(23, 6, &t)) << l->error();
    std::tm want{};
    const std::time_t local = std::time(nullptr) - 3 * 3600 - 1800;
    gmtime_r(&local, &want);
    std::tm got{};
    got.tm_year = t[0] - 1900;
    got.tm_mon = t[1] - 1;
    got.tm_mday = t[2];
    got.tm_hour = t[3];
    got.tm_min = t[4];
    got.tm_sec = t[5];
    EXPECT_NEAR(std::difftime(timegm(&got), timegm(&want)), 0, 5);
    ASSERT_EQ(tool("set timezone 8").exit_code, 0);
}

}  // namespace
