// The solvane program as a user runs it: options, data directory, status lines, trace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support.h"

namespace {

using support::read_file;
using support::run_command;
using support::TempDir;

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

TEST(Program, HelpListsEveryOption) {
    auto r = run_command(kSolvane + " --help");
    EXPECT_EQ(r.exit_code, 0);
    for (const char* opt : {"--data", "--speed", "--until", "--clock", "--status", "--trace",
                            "--trace-every", "--help"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

struct BadOption {
    const char* args;
    const char* message_part;
};

class ProgramBadOptions : public testing::TestWithParam<BadOption> {};

TEST_P(ProgramBadOptions, OneClearLineAndExitTwo) {
    TempDir dir;
    auto r = run_command(kSolvane + " --data " + dir.path() + "/d " + GetParam().args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(GetParam().message_part), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramBadOptions,
    testing::Values(BadOption{"--speed fast", "--speed"}, BadOption{"--speed 0", "--speed"},
                    BadOption{"--until -3", "--until"}, BadOption{"--until", "needs a value"},
                    BadOption{"--clock 2024-02-30T00:00:00", "--clock"},
                    BadOption{"--clock 1999-01-01T00:00:00", "--clock"},
                    BadOption{"--status 0", "--status"}, BadOption{"--frobnicate", "unknown"},
                    BadOption{"--trace /nonexistent/dir/t.csv --until 1", "trace"}),
    [](const testing::TestParamInfo<BadOption>& info) {
        return "case" + std::to_string(info.index);
    });

TEST(Program, UnusableDataDirectoryIsRefused) {
    TempDir dir;
    std::string file = dir.path() + "/plain-file";
    std::ofstream(file) << "x";
    auto r = run_command(kSolvane + " --data " + file + " --until 1");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("not a directory"), std::string::npos) << r.err;
}

// Whoever can write a data directory could put a link where one of its files belongs and have
// the program write through it. A link in the place of any of its files is refused in one line,
// and the file it names is left as it was.
TEST(Program, ALinkInThePlaceOfADataFileIsRefusedAndNotWrittenThrough) {
    for (const char* name :
         {"rtc.live", "rtc.state", "rtc.state.tmp", "internal-flash.bin", "internal-flash.bin.tmp",
          "external-flash.bin", "orrery.log", ".lock"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string data = dir.path() + "/d", victim = dir.path() + "/victim";
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        std::ofstream(victim) << "not the controller's";
        ASSERT_EQ(symlink(victim.c_str(), (data + "/" + name).c_str()), 0);
        auto r = run_command(kSolvane + " --data " + data + " --speed max --until 3");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(data + "/" + name + " is a symbolic link"), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_file(victim), "not the controller's");
        struct stat st {};
        EXPECT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 20);
    }
}

// A directory others may write is refused unless it is sticky and ours: there they can add
// names but not replace the program's files, which are made before anyone can take their names.
TEST(Program, ADataDirectoryOthersMayWriteIsRefusedUnlessStickyAndOurs) {
    struct Case {
        mode_t mode;
        gid_t group;          // 0: left as it is
        const char* refusal;  // null: it runs
    };
    const Case cases[] = {{0777, 0, "every user may write it, mode 0777"},
                          {0775, 54321, "its group (gid 54321) may write it"},
                          {0755, 0, nullptr},
                          {01777, 0, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const std::string data = dir.path() + "/d";
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        if (c.group != 0) {
            ASSERT_EQ(chown(data.c_str(), static_cast<uid_t>(-1), c.group), 0);
        }
        ASSERT_EQ(chmod(data.c_str(), c.mode), 0);
        auto r = run_command(kSolvane + " --data " + data + " --speed max --until 3");
        if (c.refusal) {
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_NE(r.err.find("data directory " + data + " is writable by others ("),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            struct stat st {};
            EXPECT_NE(stat((data + "/rtc.live").c_str(), &st), 0) << "nothing is written";
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
}

// In a sticky directory of ours others may still add names: a link put in the place of the
// calendar's copy while the program runs is not written through at its end.
TEST(Program, ALinkAddedWhileRunningIsNotWrittenThrough) {
    TempDir dir;
    const std::string data = dir.path() + "/d", victim = dir.path() + "/victim";
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(chmod(data.c_str(), 01777), 0);
    std::ofstream(victim) << "not the controller's";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE* quiet = std::freopen("/dev/null", "w", stderr);
        (void)quiet;
        execl(kSolvane.c_str(), kSolvane.c_str(), "--data", data.c_str(), "--speed", "max",
              "--clock", "2024-06-21T11:00:00", "--service", "none", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && access((data + "/rtc.live").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(symlink(victim.c_str(), (data + "/rtc.state.tmp").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(victim), "not the controller's");
    EXPECT_NE(read_file(data + "/rtc.state").find("calendar 2024-06-21T"), std::string::npos);
}

TEST(Program, SameOptionsGiveByteIdenticalTraces) {
    TempDir dir;
    std::string common = " --speed max --until 120 --trace-every 0.5 --clock 2024-06-21T11:00:00";
    auto a = run_command(kSolvane + " --data " + dir.path() + "/a --trace " + dir.path() +
                         "/a.csv" + common);
    auto b = run_command(kSolvane + " --data " + dir.path() + "/b --trace " + dir.path() +
                         "/b.csv" + common);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    std::string ta = read_file(dir.path() + "/a.csv");
    EXPECT_EQ(ta, read_file(dir.path() + "/b.csv"));
    // Header, then one row per half second from the first instant the firmware has read its
    // calendar (after the 2 s of start-up blinking) to the end: no row of the zeroed RAM.
    EXPECT_EQ(ta.find("0000-00-00"), std::string::npos);
    const size_t first = ta.find('\n') + 1;
    EXPECT_EQ(ta.compare(first, 26, "2.500,2024-06-21,11:00:02,"), 0) << ta.substr(first, 80);
    EXPECT_EQ(std::count(ta.begin(), ta.end(), '\n'), 1 + 236);
    EXPECT_EQ(ta.rfind("sim_s,date,time,work_mode,system_status,sun_elevation,sun_azimuth,"
                       "sunrise,sunset,target0,target1,angle0,angle1,motor_dir0,motor_dir1,"
                       "warning0,warning1,faults0,faults1\n",
                       0),
              0u);
}

TEST(Program, StatusLinesAtTheRequestedPeriod) {
    TempDir dir;
    auto r = run_command(kSolvane + " --data " + dir.path() +
                         "/d --speed max --until 30 "
                         "--status 10 --clock 2024-06-21T11:00:00");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_NE(r.out.find("mode 0x00 (stop)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("faults none"), std::string::npos) << r.out;
    // The calendar in step with the simulated time.
    EXPECT_NE(r.out.find("[      10.0 s] 2024-06-21 11:00:10 mode"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[      30.0 s] 2024-06-21 11:00:30 mode"), std::string::npos) << r.out;
}

TEST(Program, TheBannerSaysWhatRunsWhereAndAtWhatPace) {
    TempDir dir;
    auto r = run_command("cd " + dir.path() + " && " + kSolvane +
                         " --data a/b/c --speed max --until 1 --status 1 --service none "
                         "--clock 2024-06-21T11:00:00");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* part :
         {"solvane: heliostat controller, main configuration", "  data      ", "/a/b/c\n",
          "  calendar  2024-06-21 11:00:00 site local time, from --clock",
          "  field     none; through a ybt radio module", "  service   none",
          "  pace      as fast as the host allows (--speed max), for 1 simulated seconds",
          "  status    a line every 1 s"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    // The data directory was created with its parents, relative to where the program runs.
    EXPECT_TRUE(std::ifstream(dir.path() + "/a/b/c/internal-flash.bin").good());
    // Before the firmware has read its calendar the status line says it is starting.
    EXPECT_NE(r.out.find("[       1.0 s] 2024-06-21 11:00:01 starting"), std::string::npos)
        << r.out;
    // The next start takes the calendar the battery kept.
    auto again = run_command("cd " + dir.path() + " && " + kSolvane +
                             " --data a/b/c --speed max --until 1 --service none");
    EXPECT_NE(again.err.find("2024-06-21 11:00:01 site local time, kept by the board's battery"),
              std::string::npos)
        << again.err;
}

TEST(Program, CalendarGoesOnBetweenRunsAndClockOptionSetsIt) {
    TempDir dir;
    std::string d = " --data " + dir.path() + "/d --speed max";
    ASSERT_EQ(run_command(kSolvane + d + " --until 60 --clock 2024-06-21T11:00:00").exit_code, 0);
    EXPECT_NE(read_file(dir.path() + "/d/rtc.state").find("calendar 2024-06-21T11:01:00"),
              std::string::npos);
    // Without --clock the calendar goes on from where it was.
    ASSERT_EQ(run_command(kSolvane + d + " --until 60").exit_code, 0);
    EXPECT_NE(read_file(dir.path() + "/d/rtc.state").find("calendar 2024-06-21T11:02:00"),
              std::string::npos);
    // A given --clock sets it.
    ASSERT_EQ(run_command(kSolvane + d + " --until 60 --clock 2030-01-01T00:00:00").exit_code, 0);
    EXPECT_NE(read_file(dir.path() + "/d/rtc.state").find("calendar 2030-01-01T00:01:00"),
              std::string::npos);
}

TEST(Program, SignalEndsTheRunCleanly) {
    TempDir dir;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string data = dir.path() + "/d";
        execl(kSolvane.c_str(), kSolvane.c_str(), "--data", data.c_str(), "--speed", "max",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(300000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    EXPECT_EQ(stat((dir.path() + "/d/rtc.state").c_str(), &st), 0);
}

}  // namespace
