// The program's serial links as a user drives them: endpoint options, the scripted master in
// simulated time over the radio module, the service line and the Bluetooth module.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace {

using support::read_file;
using support::run_command;
using support::run_script;
using support::ScriptLine;
using support::ScriptRun;
using support::TempDir;

// Every test here runs this built program as a child process, either through support::run_command
// or by fork and execl.
const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

// The link options and endpoint forms must all appear somewhere in the --help text, and the help
// run must exit with 0.
TEST(ProgramLinks, HelpListsTheLinkOptions) {
    auto r = run_command(kSolvane + " --help");
    EXPECT_EQ(r.exit_code, 0);
    for (const char* opt : {"--field", "--service", "--ble", "--radio", "--script", "--script-log",
                            "pty:PATH", "tcp:[HOST:]PORT", "mbtcp:[HOST:]PORT", "nocrc", "expect"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// One invalid invocation: arguments in which DIR stands for the test's temporary directory,
// optional script text, and a piece the error message must contain.
struct BadLink {
    const char* args;
    const char* script;  // written to DIR/s.txt when not null
    const char* message_part;
};
// Lets gtest print a failing parameter by its arguments instead of as raw bytes.
void PrintTo(const BadLink& b, std::ostream* os) {
    *os << b.args;
}

class ProgramBadLinks : public testing::TestWithParam<BadLink> {};

// Every rejected invocation must exit with 2, print exactly one line on stderr containing the
// expected piece, and leave no service symlink in the data directory.
TEST_P(ProgramBadLinks, OneClearLineAndExitTwo) {
    TempDir dir;
    if (GetParam().script) std::ofstream(dir.path() + "/s.txt") << GetParam().script;
    std::string args = GetParam().args;
    // Replaces each DIR in turn, so "--ble pty:DIR/nowhere/ble" becomes "--ble
    // pty:<temp>/nowhere/ble"; p gets its value in the loop condition.
    for (size_t p; (p = args.find("DIR")) != std::string::npos;) args.replace(p, 3, dir.path());
    auto r = run_command(kSolvane + " --data " + dir.path() + "/d --until 1 " + args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(GetParam().message_part), std::string::npos) << r.err;
    // Exactly one newline is allowed, so an extra warning or a usage dump on stderr would fail the
    // case.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    struct stat st {};
    // Uses lstat, which finds a dangling symlink, whereas stat would follow the link and report
    // nothing there.
    EXPECT_NE(lstat((dir.path() + "/d/service").c_str(), &st), 0) << "a symlink was left";
}

// Script errors name file and line: in "@1 field 01 03\n@2 radio 01\n" the bad port is on the
// second line, so the message must contain "s.txt:2".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramBadLinks,
    testing::Values(BadLink{"--field serial:/dev/ttyS0", nullptr, "--field"},
                    BadLink{"--ble tcp:127.0.0.1:99999", nullptr, "--ble"},
                    BadLink{"--service pty:", nullptr, "--service"},
                    BadLink{"--field tcp:example.org:5020", nullptr, "numeric"},
                    BadLink{"--radio lora", nullptr, "--radio"},
                    BadLink{"--ble pty:DIR/nowhere/ble", nullptr, "--ble"},
                    BadLink{"--script DIR/missing.txt", nullptr, "script"},
                    BadLink{"--script DIR/s.txt", "@1 field 01 03\n@2 radio 01\n", "s.txt:2"},
                    BadLink{"--script DIR/s.txt", "@x field 01\n", "s.txt:1"},
                    BadLink{"--script DIR/s.txt", "@1 field 0103 0\n", "hex"},
                    BadLink{"--script DIR/s.txt", "@1 service\n", "no bytes to send"},
                    BadLink{"--script DIR/s.txt", "@1 service 01 03 expect\n", "expect needs"},
                    BadLink{"--script DIR/s.txt", "@1 service 01 03 expect 01 0G\n", "not a hex"},
                    BadLink{"--script DIR/s.txt", "@1 service 01 03 nocrc 05\n", "'05' after"},
                    BadLink{"--script-log DIR/log.txt", nullptr, "--script-log needs --script"}),
    [](const testing::TestParamInfo<BadLink>& info) {
        // The cases are named by index because their arguments hold spaces and colons, which gtest
        // does not accept in test names.
        return "case" + std::to_string(info.index);
    });

// The link task serves its ports from about 10.2 s: 2 s of start-up blinking, then 8.2 s of
// Bluetooth module set-up.
const char* kScript =
    "# the master's requests, in simulated time\n"
    "@12 field 01 03 00 05 00 01      # device type over the radio\n"
    "@13 service 01 03 00 05 00 01    # the same on the service line\n"
    "@14 ble 01 03 00 05 00 01        # and through the Bluetooth module\n"
    "@15 field 02 03 00 05 00 01      # another controller: nobody answers\n"
    "@16 field 01 70 00 05 00 01 01 07 # relay a read to controller 7\n";

// The same script runs twice into separate data directories, once logged to stdout and once with
// --script-log; with --speed max and a fixed clock both logs must be identical.
TEST(ProgramLinks, AScriptedMasterIsAnsweredOnEveryLinkAtExactTimes) {
    TempDir dir;
    const std::string options = " --speed max --until 18 --clock 2024-06-21T10:00:00";
    const std::string script = dir.path() + "/s.txt";
    const ScriptRun a =
        run_script(kSolvane + " --data " + dir.path() + "/a" + options, script, kScript);
    auto b = run_command(kSolvane + " --data " + dir.path() + "/b" + options + " --script " +
                         script + " --script-log " + dir.path() + "/b.log");
    ASSERT_EQ(a.result.exit_code, 0) << a.result.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    // deterministic, to a file or stdout
    EXPECT_EQ(a.result.out, read_file(dir.path() + "/b.log"));
    std::vector<ScriptLine> replies;
    for (const ScriptLine& l : a.log)
        if (l.dir == "<") replies.push_back(l);
    // Five requests give four logged replies: controller 2 at @15 gets no answer, and the fourth
    // is the relayed read that goes out on the field port.
    ASSERT_EQ(replies.size(), 4u) << a.result.out;
    const std::string ports[] = {"field", "service", "ble"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(ports[i]);
        EXPECT_EQ(replies[i].port, ports[i]);
        EXPECT_EQ(replies[i].hex.substr(0, 9), "01 03 02 ");
        // Seven silent polls of 30 ms end the request, and the reply follows.
        double delay = replies[i].at - (12.0 + i);
        EXPECT_GT(delay, 0.18);
        EXPECT_LT(delay, 0.30);
    }
    // The relayed request to controller 7 went out over the air.
    EXPECT_EQ(replies[3].port, "field");
    // Only the six payload bytes are compared, because the CRC of a frame addressed to controller
    // 7 differs from the one in the request.
    EXPECT_EQ(replies[3].hex.substr(0, 17), "07 03 00 05 00 01");
}

// Expectations on the replies, and frames sent as written (nocrc): the log says what each check
// found, and a failed one makes the exit code 1 with a line on stderr.
TEST(ProgramLinks, ScriptExpectationsCheckTheRepliesAndSetTheExitCode) {
    TempDir dir;
    std::ofstream(dir.path() + "/s.txt")
        << "@12 service 01 03 00 05 00 01 expect 01 03 02 00 1C\n"
           "@13 service 01 03 00 05 00 01 94 0B nocrc expect 01 03 02 ?? ??\n"
           "@14 service 01 03 00 05 00 01 00 00 nocrc expect none  # a bad CRC: no reply\n"
           "@15 service 01 03 00 05 00 01 expect 01 03 02 00 1D     # fails\n"
           "@16 service 02 03 00 05 00 01 expect 02                 # fails: nobody there\n";
    auto r = run_command(kSolvane + " --data " + dir.path() +
                         "/d --speed max --until 18 --script " + dir.path() + "/s.txt");
    // Exit code 1 means failed expectations, distinct from the 2 that ProgramBadLinks gets for bad
    // options.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("2 of 5 script expectations failed"), std::string::npos) << r.err;
    std::vector<std::string> checks;
    for (const ScriptLine& l : support::parse_script_log(r.out))
        if (l.dir == "expect") checks.push_back(l.port + " " + l.hex);
    // An expectation matches as a prefix: "01 03 02 00 1C" was ok against the seven-byte reply,
    // while the failure text shows the whole reply, CRC included.
    const std::vector<std::string> want = {
        "service ok", "service ok", "service ok",
        "service FAILED (wanted 01 03 02 00 1D, got 01 03 02 00 1C B9 8D)",
        "service FAILED (wanted 02, no reply within 1 s)"};
    EXPECT_EQ(checks, want) << r.out;
    // nocrc sends the bytes as written.
    EXPECT_NE(r.out.find("@14.000000 service > 01 03 00 05 00 01 00 00\n"), std::string::npos);
    // All expectations met: exit code 0.
    std::ofstream(dir.path() + "/ok.txt") << "@12 service 01 03 00 05 00 01 expect 01 03 02\n";
    auto ok = run_command(kSolvane + " --data " + dir.path() +
                          "/e --speed max --until 13 --script " + dir.path() + "/ok.txt");
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// With default links the service pty appears as a symlink in the data directory; the test waits up
// to 2 s (100 polls of 20 ms) for it, sends SIGTERM, and requires the link to be gone afterwards.
TEST(ProgramLinks, TheServicePtyIsCreatedAndRemoved) {
    TempDir dir;
    pid_t pid = fork();
    if (pid == 0) {
        std::string data = dir.path() + "/d";
        // Status lines go to /dev/null so the child's running output does not mix into the test's
        // own output.
        FILE* f = std::freopen("/dev/null", "w", stdout);
        (void)f;
        execl(kSolvane.c_str(), "solvane", "--data", data.c_str(), "--speed", "max", nullptr);
        _exit(127);
    }
    const std::string link = dir.path() + "/d/service";
    struct stat st {};
    for (int i = 0; i < 100 && lstat(link.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The endpoints open before the program takes over its signals.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit rather than death by the signal shows that the program handled SIGTERM itself.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// Listening beyond loopback makes every peer on the network a master: the program says so, and
// what such a master can do, in a warning on stderr; loopback, the default, goes without one.
TEST(ProgramLinks, ListeningBeyondLoopbackIsWarnedOf) {
    struct Case {
        const char* option;
        const char* endpoint;  // PORT replaced by a free port
        const char* where;     // null: no warning
    };
    const Case cases[] = {{"--service", "mbtcp:0.0.0.0:PORT", "every address of this host"},
                          {"--field", "tcp:[::]:PORT", "every address of this host"},
                          {"--service", "mbtcp:PORT", nullptr},
                          {"--field", "tcp:127.0.0.1:PORT", nullptr},
                          {"--field", "tcp:[::1]:PORT", nullptr}};
    // For each case a free port is found by binding port 0 on any address, reading back the port
    // the kernel chose, and closing the socket again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        TempDir dir;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        std::string endpoint = c.endpoint;
        endpoint.replace(endpoint.find("PORT"), 4, std::to_string(ntohs(a.sin_port)));
        auto r = run_command(kSolvane + " --data " + dir.path() + "/d --speed max --until 1 " +
                             c.option + " '" + endpoint + "'");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string line = std::string("solvane: ") + c.option + ": warning: " + endpoint +
                                 " listens on " + (c.where ? c.where : "");
        if (!c.where) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
            continue;
        }
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        // The warning is one line; the substring up to its newline must name what a remote master
        // can do and point to loopback.
        const std::string warning = r.err.substr(at, r.err.find('\n', at) - at);
        for (const char* part : {"work modes", "firmware update", "deaf for minutes", "loopback"})
            EXPECT_NE(warning.find(part), std::string::npos) << part << "\n" << warning;
    }
}

// Starts the program with its field link on a loopback TCP port, gets a first master's read
// answered, and checks that a second connection is told why it is refused and then closed.
TEST(ProgramLinks, ATcpFieldEndpointTakesOneMasterAtATime) {
    TempDir dir;
    // A free loopback port.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    const int port = ntohs(a.sin_port);
    pid_t pid = fork();
    if (pid == 0) {
        std::string data = dir.path() + "/d";
        std::string field = "tcp:127.0.0.1:" + std::to_string(port);
        FILE* f = std::freopen("/dev/null", "w", stdout);
        (void)f;
        execl(kSolvane.c_str(), "solvane", "--data", data.c_str(), "--speed", "4", "--field",
              field.c_str(), "--service", "none", nullptr);
        _exit(127);
    }
    auto connect_master = [&]() {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        for (int i = 0; i < 100; ++i) {
            if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(c);
        return -1;
    };
    int m1 = connect_master();
    ASSERT_GE(m1, 0);
    // An 8 s receive timeout makes a stalled read return -1 instead of hanging the test.
    timeval tv{8, 0};
    setsockopt(m1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Once the link task runs (about 2 s of wall time at speed 4), a read is answered.
    const uint8_t req[] = {0x01, 0x03, 0x00, 0x05, 0x00, 0x01, 0x94, 0x0B};
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(write(m1, req, sizeof req), static_cast<ssize_t>(sizeof req));
    uint8_t buf[64];
    ssize_t n = 0, got = 0;
    // TCP may deliver the reply in pieces, so reads continue until seven bytes have arrived:
    // address, function, byte count, two data bytes and two CRC bytes.
    while (got < 7 && (n = read(m1, buf + got, sizeof buf - static_cast<size_t>(got))) > 0)
        got += n;
    EXPECT_EQ(got, 7);
    EXPECT_EQ(buf[1], 0x03);
    // A second master is turned away while the first is connected.
    int m2 = connect_master();
    ASSERT_GE(m2, 0);
    setsockopt(m2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Told why in one line, then closed.
    std::string told;
    while ((n = read(m2, buf, sizeof buf)) > 0) told.append(reinterpret_cast<char*>(buf), n);
    EXPECT_EQ(n, 0);
    EXPECT_NE(told.find("refused"), std::string::npos) << told;
    close(m2);
    close(m1);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
