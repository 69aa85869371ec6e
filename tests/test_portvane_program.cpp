// The communication board's program as a master drives it, in simulated time: the register
// protocol on the service line and the field link, what this board answers differently from
// the heliostat controller, its defaults after a restart, and the line test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using support::read_file;
using support::run_command;
using support::ScriptLine;
using support::TempDir;

const std::string kPortvane = std::string(SOLVANE_BINARY_DIR) + "/portvane";

// One request a second; each expects the reply that starts with `reply` (before its CRC), or
// none at all when `reply` is empty.
struct Exchange {
    const char* port;
    const char* request;
    const char* reply;
    const char* why;
};

const Exchange kExchanges[] = {
    {"service", "01 03 00 05 00 01", "01 03 02 00 19", "device type on the service line"},
    {"field", "01 03 00 05 00 01", "01 03 02 00 19", "device type over the radio"},
    {"service", "01 6A 00 00 00 01", "", "no half packets"},
    {"service", "01 06 00 35 0B 00", "", "a protected register refuses 0x06"},
    {"service", "01 10 00 34 00 02 04 00 00 0B 00", "", "so does a 0x10 range ending on one"},
    {"service", "01 03 00 35 00 01", "01 03 02 0A 00", "the battery threshold kept its default"},
    {"service", "01 A0 00 35 0B 00", "01 A0 00 35 0B 00", "0xA0 writes a protected register"},
    {"service", "01 03 00 35 00 01", "01 03 02 0B 00", "and the value was taken"},
    {"field", "01 10 00 33 00 02 04 3F 00 00 00", "01 10 00 33 00 02", "tracing accuracy 0.5"},
    {"field", "01 03 00 33 00 02", "01 03 04 40 00 00 00", "is below 0.98: 2.0 stays"},
    {"field", "01 10 00 33 00 02 04 3F 80 00 00", "01 10 00 33 00 02", "tracing accuracy 1.0"},
    {"field", "01 03 00 33 00 02", "01 03 04 3F 80 00 00", "is taken"},
    {"service", "01 10 00 67 00 02 04 42 48 00 00", "01 10 00 67 00 02", "east limit 50"},
    {"service", "01 03 00 67 00 02", "01 03 04 41 F0 00 00", "is below 85: 30 stays"},
    {"service", "01 10 00 67 00 02 04 42 AC 00 00", "01 10 00 67 00 02", "east limit 86"},
    {"service", "01 03 00 67 00 02", "01 03 04 42 AC 00 00", "is taken"},
    {"service", "01 10 00 69 00 02 04 43 16 00 00", "01 10 00 69 00 02", "west limit 150"},
    {"service", "01 03 00 69 00 02", "01 03 04 43 16 00 00", "is taken (up to 180)"},
    {"service", "01 10 00 69 00 02 04 43 48 00 00", "01 10 00 69 00 02", "west limit 200"},
    {"service", "01 03 00 69 00 02", "01 03 04 43 16 00 00", "is refused"},
    {"service", "01 03 00 4E 00 01", "01 03 02 00 00", "register 78 has no handler here"},
    {"field", "01 06 00 C7 6A 6A", "01 06 00 C7 6A 6A", "ask for the radio's parameters"},
    {"field", "01 03 00 C7 00 01", "01 03 02 7A 7A", "the module answered the read"},
    // After the replies above the field line must be free again for the relay to go out.
    {"field", "01 70 00 05 00 01 01 07", "07 03 00 05 00 01", "a relayed read to controller 7"},
    {"service", "01 64 00 19 00 00", "", "no update start: nothing could be staged"},
    {"service", "01 64 00 0D 00 00", "", "nor for the peer's type"},
    {"service", "01 06 00 02 00 FF", "", "the reset request restarts the board"},
    {"service", "01 03 00 35 00 01", "01 03 02 0A 00", "threshold back to its default"},
    {"service", "01 03 00 33 00 02", "01 03 04 40 00 00 00", "tracing accuracy back to 2.0"},
    {"field", "01 03 00 67 00 04", "01 03 08 41 F0 00 00 42 B4 00 00", "soft limits 30 and 90"},
    {"field", "01 03 00 2F 00 02", "01 03 04 41 F0 00 00", "latitude 30"},
};

class PortvaneProgram : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::ostringstream script;
        for (size_t i = 0; i < std::size(kExchanges); ++i)
            script << "@" << i + 1 << " " << kExchanges[i].port << " " << kExchanges[i].request
                   << "\n";
        // The line test: a frame into UART5; its last byte (the CRC's high byte) comes back.
        line_at_ = std::size(kExchanges) + 2.0;
        script << "@" << line_at_ << " uart5 5A\n";
        support::ScriptRun run = support::run_script(
            kPortvane + " --data " + dir_->path() + "/d --speed max --until " +
                std::to_string(line_at_ + 2) + " --service none --line uart5=pty:" + dir_->path() +
                "/uart5 --line uart4=loop",
            dir_->path() + "/s.txt", script.str());
        result_ = new support::CommandResult(run.result);
        log_ = run.log;
    }
    static void TearDownTestSuite() {
        delete result_;
        delete dir_;
    }
    static TempDir* dir_;
    static support::CommandResult* result_;
    static std::vector<ScriptLine> log_;
    static double line_at_;
};
TempDir* PortvaneProgram::dir_ = nullptr;
support::CommandResult* PortvaneProgram::result_ = nullptr;
std::vector<ScriptLine> PortvaneProgram::log_;
double PortvaneProgram::line_at_ = 0;

TEST_F(PortvaneProgram, AnswersAsTheCommunicationBoard) {
    ASSERT_EQ(result_->exit_code, 0) << result_->err;
    for (size_t i = 0; i < std::size(kExchanges); ++i) {
        const Exchange& e = kExchanges[i];
        SCOPED_TRACE(std::string(e.why) + ": " + e.request);
        const double t = static_cast<double>(i + 1);
        std::vector<std::string> replies;
        for (const ScriptLine& f : log_)
            if (f.dir == "<" && f.port == e.port && f.at > t && f.at < t + 1)
                replies.push_back(f.hex);
        if (*e.reply == '\0') {
            EXPECT_TRUE(replies.empty()) << replies.front();
        } else {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].substr(0, std::string(e.reply).size()), e.reply) << replies[0];
        }
    }
}

TEST_F(PortvaneProgram, ATestLineSendsBackTheLastByteItReceivedEveryCycle) {
    ASSERT_EQ(result_->exit_code, 0) << result_->err;
    std::vector<ScriptLine> before, after;
    for (const ScriptLine& f : log_) {
        if (f.port != "uart5" || f.dir != "<") continue;
        (f.at < line_at_ ? before : after).push_back(f);
    }
    // One byte per link cycle of at least 51 ms: nothing received yet, so 0.
    ASSERT_GT(before.size(), 100u);
    for (const ScriptLine& f : before) EXPECT_EQ(f.hex, "00") << f.at;
    // From the next cycle on, the frame's last byte, once per cycle.
    ASSERT_GT(after.size(), 30u);
    EXPECT_LT(after.front().at, line_at_ + 0.1);
    for (const ScriptLine& f : after) EXPECT_EQ(f.hex, "7B") << f.at;
    for (size_t i = 1; i < after.size(); ++i) {
        EXPECT_GE(after[i].at - after[i - 1].at, 0.050);
        EXPECT_LT(after[i].at - after[i - 1].at, 0.060);
    }
}

// A radio parameter write is acknowledged by the module (about 10 s later, with the frame it
// also answers a read with); a field frame follows; then a parameter read is asked for. It takes
// the module's answer to it instead of ending at once on the old acknowledgement.
TEST(PortvaneRadio, AParameterReadAfterAnAcknowledgedWriteAndFieldTraffic) {
    TempDir dir;
    const support::ScriptRun run = support::run_script(
        kPortvane + " --data " + dir.path() + "/d --speed max --until 20 --service none",
        dir.path() + "/s.txt",
        "@1 service 01 06 00 CE 00 17\n"
        "@16 field 01 03 00 05 00 01 expect 01 03 02 00 19\n"
        "@17 service 01 06 00 C7 6A 6A\n"
        "@19 service 01 03 00 C7 00 01 expect 01 03 02 7A 7A\n");
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
}

TEST(PortvaneOptions, BadLinesAreRefusedWithOneLine) {
    TempDir dir;
    for (const char* bad : {"--line uart9=loop", "--line uart5", "--line uart5=serial:x",
                            "--ble none --line usart3=plug", "--trace x.csv"}) {
        SCOPED_TRACE(bad);
        auto r = run_command(kPortvane + " --data " + dir.path() + "/d --until 1 " + bad);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    auto help = run_command(kPortvane + " --help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--line NAME=DEVICE"), std::string::npos);
}

}  // namespace
