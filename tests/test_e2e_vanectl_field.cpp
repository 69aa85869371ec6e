// End to end: vanectl's field commands against the field program. Three units on the master's
// channel, the third beyond the master's radio and only unit 2 in its reach. The field runs 50
// times faster than real time; the tool's time-outs and quiet gaps are cut to match.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "programs/vanectl/link.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;

// A field of `layout` (with `script`) at 50 times real time, its master's radio on a terminal.
class FieldFixture : public testing::Test {
  protected:
    static void start_field(const std::string& layout, const std::string& script) {
        dir_ = new support::TempDir;
        master_ = dir_->path() + "/master";
        std::ofstream(dir_->path() + "/layout") << layout;
        std::ofstream(dir_->path() + "/script") << script;
        pid_ = fork();
        if (pid_ == 0) {
            const std::string log = dir_->path() + "/run.log";
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            (void)f;
            dup2(fileno(stdout), 2);
            execl(SOLVANE_BINARY_DIR "/vanefield", "vanefield", "--layout",
                  (dir_->path() + "/layout").c_str(), "--data", (dir_->path() + "/field").c_str(),
                  "--speed", "50", "--clock", "2024-06-21T10:00:00", "--field",
                  ("pty:" + master_).c_str(), "--script", (dir_->path() + "/script").c_str(),
                  "--script-log", (dir_->path() + "/script.log").c_str(), nullptr);
            _exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 100 && lstat(master_.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(50ms);
        // The units answer about 10 s (simulated) after they start.
        vanectl::LinkOptions o;
        o.port = master_;
        o.retries = 1;
        o.timeout = 0.2;
        std::string error;
        for (int i = 0; i < 40 && !up_; ++i) {
            auto link = vanectl::Link::open(o, &error);
            std::vector<uint16_t> v;
            up_ = link && link->read(0, 1, &v);
            if (!up_) std::this_thread::sleep_for(100ms);
        }
    }

  public:
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        delete dir_;
        dir_ = nullptr;
    }

  protected:
    void SetUp() override { ASSERT_TRUE(up_) << support::read_file(dir_->path() + "/run.log"); }

    // The field runs at 50 times real time when it can; on a loaded machine, or under the
    // sanitizers, an answer takes longer than its 0.35 simulated seconds, so each request waits
    // half a second of wall time.
    support::CommandResult tool(const std::string& args, const char* timeout = "0.5") {
        return support::run_command(SOLVANE_BINARY_DIR "/vanectl --port " + master_ +
                                    " --timeout " + timeout + " " + args);
    }

    static inline support::TempDir* dir_ = nullptr;
    static inline std::string master_;
    static inline pid_t pid_ = -1;
    static inline bool up_ = false;
};

// Three units on the master's channel, the third beyond the master's radio and only unit 2 in
// its reach.
class VanectlField : public FieldFixture {
  protected:
    static void SetUpTestSuite() {
        start_field(
            "master 0 0 range=400\n"
            "1 100 0 range=300\n"
            "2 200 0 range=300\n"
            "3 450 0 range=300\n",
            "");
    }
    const std::string record_ = " --gap 0.01 --record " + dir_->path() + "/record";
};

TEST_F(VanectlField, ScanFindsTheUnitsInTheMastersReachAndTheFieldStatusTheRestThroughARelay) {
    auto scan = tool("scan 1-4" + record_);
    EXPECT_EQ(scan.exit_code, 0) << scan.err;
    EXPECT_NE(scan.out.find("2 of 4 addresses answer: 1,2\n"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("    2     28  stop (0x00)"), std::string::npos) << scan.out;
    // Unit 3 is not in the record: only the units found are shown, all of them answering.
    auto known = tool("field status" + record_);
    EXPECT_EQ(known.exit_code, 0) << known.err;
    EXPECT_NE(known.out.find("2 of 2 units answered"), std::string::npos) << known.out;
    // Asked for, unit 3 answers through unit 2's relay; the record keeps the way.
    auto all = tool("field status 1-3 --via 2" + record_);
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_NE(all.out.find("   3    2  stop (0x00)"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("3 of 3 units answered, 1 of them through a relay"), std::string::npos)
        << all.out;
    auto again = tool("field status --csv" + record_);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("\n3,2,1,0,stop,"), std::string::npos) << again.out;
    // An address nobody answers to is reported, and the exit code says so.
    auto missing = tool("field status 1,9" + record_);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.out.find("   9    -  no answer"), std::string::npos) << missing.out;
}

TEST_F(VanectlField, AWriteThroughARelayIsSentOnAndReadBackThroughIt) {
    auto direct = tool("--addr 3 --retries 1 get mode");
    EXPECT_EQ(direct.exit_code, 1) << "the master cannot hear unit 3";
    auto set = tool("--addr 3 --via 2 mode auto");
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_NE(set.out.find("mode = tracking (0x20)"), std::string::npos) << set.out;
    auto get = tool("--addr 3 --via 2 get mode");
    EXPECT_EQ(get.exit_code, 0) << get.err;
    EXPECT_NE(get.out.find("= 32"), std::string::npos) << get.out;
}

// Three units on a lossy channel; unit 2's power is cut for a while about when the packets go
// (the erase takes its 150 s from the start, at about 15 s). Whether the cut loses it its
// transfer, or comes where the boot loader carries on at the next start, depends on how fast
// this machine runs the field: either way it must end installed.
class VanectlRollout : public FieldFixture {
  protected:
    static void SetUpTestSuite() {
        start_field(
            "master 0 0\n"
            "1 100 0\n"
            "2 200 0\n"
            "3 300 0\n"
            "air loss=0.02\n",
            "@185 unit 2 power cut 5\n");
    }
};

TEST_F(VanectlRollout, EveryUnitEndsWithTheImageInstalledThoughOneLosesItsPower) {
#if defined(__SANITIZE_ADDRESS__)
#define ROLLOUT_UNDER_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROLLOUT_UNDER_SANITIZERS 1
#endif
#endif
#ifdef ROLLOUT_UNDER_SANITIZERS
    // Three staging flashes erased at once run the field many times slower than the tool's
    // wall-clock pacing under the sanitizers; the roll-out's own code runs here only in the
    // optimised build (the sanitizers check it through the other tests of the tool).
    GTEST_SKIP() << "a real-time roll-out; not under the sanitizers";
#endif
    std::string img(32 * 256, '\0');
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>((i * 167 + 11) >> 2);
    const std::string path = dir_->path() + "/image.bin";
    std::ofstream(path, std::ios::binary) << img;
    // Time-outs long enough for a loaded machine, on which the field runs slower.
    auto r = tool("--retries 4 update --all 1-3 " + path +
                      " --gap 0.01 --broadcast-gap 0.017 --erase-timeout 60 --restart-timeout 30 "
                      "--passes 2",
                  "0.2");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* line :
         {"    1  installed    ", "    2  installed    ", "    3  installed    "})
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("3 of 3 controllers took the image in "), std::string::npos) << r.out;
    EXPECT_NE(support::read_file(dir_->path() + "/run.log")
                  .find("unit 2: [     190.0 s] the board restarts: power cut"),
              std::string::npos);
    // What each boot loader copied into its application area is the image.
    for (const char* unit : {"1", "2", "3"}) {
        const std::string dir = dir_->path() + "/field/unit-" + unit;
        EXPECT_NE(support::read_file(dir + "/installed.txt").find("length 8192\n"),
                  std::string::npos)
            << unit;
        EXPECT_TRUE(support::read_file(dir + "/internal-flash.bin").substr(0x8000, img.size()) ==
                    img)
            << "unit " << unit << " installed something else";
    }
}

// A Modbus TCP client asking three units one after the other through the field's gateway: the
// gateway leaves the channel quiet after each answer, so that the next unit, which heard that
// answer too, takes the next request; without the quiet spell the next one does not answer.
TEST(VanefieldGateway, OneClientReadsEveryUnitOfTheChannelOneAfterTheOther) {
    support::TempDir dir;
    std::ofstream(dir.path() + "/layout") << "master 0 0\n1 100 0\n2 200 0\n3 300 0\n";
    for (const char* gap : {"0.25", "0"}) {
        SCOPED_TRACE(std::string("--gateway-gap ") + gap);
        const std::string port = std::to_string(support::free_port());
        const std::string data = dir.path() + "/field" + gap;
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string log = data + ".log";
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            (void)f;
            dup2(fileno(stdout), 2);
            execl(SOLVANE_BINARY_DIR "/vanefield", "vanefield", "--layout",
                  (dir.path() + "/layout").c_str(), "--data", data.c_str(), "--speed", "20",
                  "--clock", "2024-06-21T10:00:00", "--field", ("mbtcp:" + port).c_str(),
                  "--gateway-gap", gap, nullptr);
            _exit(127);
        }
        // The units answer about 10 s (simulated) after they start.
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            if (support::run_command("mbpoll -m tcp -p " + port +
                                     " -a 3 -0 -r 5 -c 1 -1 -t 4 -o 1 127.0.0.1")
                    .out.find("[5]: \t28") != std::string::npos)
                break;
        }
        std::this_thread::sleep_for(100ms);
        const auto r = support::run_command("mbpoll -m tcp -p " + port +
                                            " -a 1:3 -0 -r 5 -c 1 -1 -t 4 -o 3 127.0.0.1");
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        size_t answers = 0;
        for (size_t at = 0; (at = r.out.find("[5]: \t28", at)) != std::string::npos; ++at)
            ++answers;
        if (std::string(gap) == "0")
            EXPECT_LT(answers, 3u) << r.out << r.err;
        else
            EXPECT_EQ(answers, 3u) << r.out << r.err;
    }
}

}  // namespace
