// The program killed at any instant, as a host crash or `kill -9` would: the board process
// dies with it, the data directory is free again at once, and the restart finds the
// configuration and the calendar the board would have kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support.h"

namespace {

using support::read_file;
using support::TempDir;

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

pid_t start(const std::string& data, const std::string& script, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(kSolvane.c_str(), kSolvane.c_str(), "--data", data.c_str(), "--speed", "40",
              "--service", "none", "--status", "0.5", "--script", script.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

bool board_left(const std::string& data) {
    // The bracket keeps pgrep from finding the shell that runs it.
    auto r = support::run_command("pgrep -f -- '--dat[a] " + data + " '");
    return r.exit_code == 0;
}

// Last "[   t s] YYYY-MM-DD HH:MM:SS" calendar of a run's status lines, as seconds of the day
// plus days since 2024-06-21 (0 when none).
long last_calendar(const std::string& out) {
    static const std::regex line(R"(\] 2024-06-(\d\d) (\d\d):(\d\d):(\d\d) mode)");
    long last = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        const auto& m = *it;
        last = (std::stol(m[1]) - 21) * 86400 + std::stol(m[2]) * 3600 + std::stol(m[3]) * 60 +
               std::stol(m[4]);
    }
    return last;
}

// Value in the reply to the read of register 112 at @11, or -1.
int read_back(const std::string& out) {
    static const std::regex reply(R"(service < 01 03 02 ([0-9A-F]{2}) ([0-9A-F]{2}))");
    std::smatch m;
    if (!std::regex_search(out, m, reply)) return -1;
    return std::stoi(m[1].str(), nullptr, 16) << 8 | std::stoi(m[2].str(), nullptr, 16);
}

TEST(ProgramKill, TwentyKillsEachRestartStartsWithWhatTheBoardKept) {
    TempDir dir;
    const std::string data = dir.path() + "/d";
    const std::string script = dir.path() + "/s.txt";
    {
        // Read the wind-protection angle back first, then write a new one every second.
        std::ofstream s(script);
        s << "@11 service 01 03 00 70 00 01\n";
        for (int t = 12; t < 400; ++t)
            s << "@" << t << " service 01 06 00 70 00 " << std::hex << (60 + t % 31) << std::dec
              << "\n";
    }
    ASSERT_EQ(support::run_command(kSolvane + " --data " + data +
                                   " --clock 2024-06-21T08:00:00 --until 1 --speed max "
                                   "--service none")
                  .exit_code,
              0);
    std::mt19937 rng(20261216);
    long calendar_before = 0;
    int acknowledged = -1;
    for (int kill_no = 0; kill_no < 20; ++kill_no) {
        const std::string out = dir.path() + "/run" + std::to_string(kill_no) + ".txt";
        pid_t pid = start(data, script, out);
        // Killed 0.35 to 1.5 s of wall time in: 14 to 60 simulated seconds, around the saves.
        std::this_thread::sleep_for(std::chrono::milliseconds(350 + rng() % 1150));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(board_left(data)) << "a board process outlived kill " << kill_no;
        const std::string text = read_file(out);
        EXPECT_EQ(text.find("in use"), std::string::npos) << text;
        const long calendar = last_calendar(text);
        if (calendar != 0) {
            EXPECT_GE(calendar, calendar_before) << "the calendar ran backwards after a kill";
            calendar_before = calendar;
        }
        // The read at @11 comes before this run's writes: it sees what the last run stored.
        const int value = read_back(text);
        if (value >= 0) {
            EXPECT_GE(value, 60);
            EXPECT_LE(value, 90);
            if (acknowledged >= 0) {
                EXPECT_EQ(value, acknowledged) << "kill " << kill_no;
            }
        }
        // The newest write whose reply came at least 2 s before the last status line has
        // certainly been saved (the save follows a write within a fraction of a second).
        acknowledged = -1;
        static const std::regex ack(R"(@(\d+)\.\d+ service < 01 06 00 70 00 ([0-9A-F]{2}))");
        double last_status = 0;
        static const std::regex status(R"(\[\s*([0-9.]+) s\])");
        for (std::sregex_iterator it(text.begin(), text.end(), status), end; it != end; ++it)
            last_status = std::stod((*it)[1]);
        int candidate = -1;
        for (std::sregex_iterator it(text.begin(), text.end(), ack), end; it != end; ++it)
            if (std::stod((*it)[1]) + 2.0 <= last_status)
                candidate = std::stoi((*it)[2].str(), nullptr, 16);
        // A later write may also have been saved; only an old one pins the value down.
        bool later = false;
        for (std::sregex_iterator it(text.begin(), text.end(), ack), end; it != end; ++it)
            if (std::stod((*it)[1]) + 2.0 > last_status) later = true;
        if (!later) acknowledged = candidate;
    }
    // A clean run afterwards still starts and reads a written value.
    auto r = support::run_command(kSolvane + " --data " + data +
                                  " --until 12 --speed max --service none --script " + script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(read_back(r.out), 60) << r.out;
}

}  // namespace

namespace {

// The calendar holds the site's local time: --clock host is the host's universal time moved by
// the controller's time zone (8 h by default), whatever the host's own zone.
TEST(ProgramClock, HostClockIsUniversalTimePlusTheControllersZone) {
    TempDir dir;
    auto r = support::run_command("TZ=America/New_York " + kSolvane + " --data " + dir.path() +
                                  "/d --clock host --until 12 --status 12 --speed max "
                                  "--service none");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\] \d{4}-\d\d-\d\d (\d\d):(\d\d))")));
    const time_t now = time(nullptr) + 8 * 3600;
    struct tm tm {};
    gmtime_r(&now, &tm);
    const int want = tm.tm_hour * 60 + tm.tm_min;
    const int got = std::stoi(m[1]) * 60 + std::stoi(m[2]);
    EXPECT_LE(std::abs((got - want + 1440 + 720) % 1440 - 720), 2) << r.out;
}

TEST(ProgramClock, AGivenClockReplacesTheStoredCalendarAndSaysSo) {
    TempDir dir;
    const std::string run =
        kSolvane + " --data " + dir.path() + "/d --until 12 --status 12 --speed max --service none";
    ASSERT_EQ(support::run_command(run + " --clock 2024-01-01T00:00:00").exit_code, 0);
    auto r = support::run_command(run + " --clock 2025-03-04T05:06:07");
    EXPECT_NE(r.err.find("replaces the stored calendar (2024-01-01T00:00:"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("2025-03-04 05:06:1"), std::string::npos) << r.out;
    // Without --clock the calendar goes on.
    r = support::run_command(run);
    EXPECT_NE(r.out.find("2025-03-04 05:06:3"), std::string::npos) << r.out;
}

}  // namespace
