// End to end: `vanectl update` against the controller program with its service line on a
// pseudo-terminal. The program runs 50 times faster than real time so that the erase of the
// staging flash (150 s on the board) takes a few seconds, and the pause the tool leaves after
// each reply is cut to match; every completed transfer restarts the
// board, whose boot loader then installs the image into the application area.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "programs/vanectl/link.h"
#include "tests/support.h"
#include "tests/vanectl_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vanectl;

constexpr uint32_t kApplicationOffset = 0x8000;  // of the internal flash file

class VanectlUpdate : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new support::TempDir;
        service_ = dir_->path() + "/service";
        pid_ = vanectl_support::start_solvane(dir_->path(), service_, "50");
        up_ = answers();
    }
    static void TearDownTestSuite() {
        vanectl_support::stop_program(pid_);
        delete dir_;
        dir_ = nullptr;
    }
    // The ports are served about 10 s (simulated) after every start of the board.
    static bool answers() {
        LinkOptions o;
        o.port = service_;
        o.retries = 1;
        o.timeout = 0.3;
        std::string error;
        for (int i = 0; i < 40; ++i) {
            auto link = Link::open(o, &error);
            std::vector<uint16_t> v;
            if (link && link->read(0, 1, &v)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void SetUp() override { ASSERT_TRUE(up_) << "the controller does not answer"; }

    support::CommandResult tool(const std::string& args) {
        return support::run_command(SOLVANE_BINARY_DIR "/vanectl --port " + service_ +
                                    " --timeout 0.5 update --gap 0.01 --state-file " + state_ +
                                    " " + args);
    }
    // An image of whole and part packets, different for every seed.
    std::string make_image(const std::string& name, size_t bytes, unsigned seed) {
        std::string img(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) img[i] = static_cast<char>((i * 131 + seed * 17) >> 1);
        std::ofstream(dir_->path() + "/" + name, std::ios::binary) << img;
        return img;
    }
    // What the boot loader copied into the application area, once the board has restarted.
    std::string installed(size_t bytes) {
        const std::string log = dir_->path() + "/run.log";
        const std::string padded = std::to_string((bytes + 255) / 256 * 256);
        for (int i = 0; i < 100; ++i) {
            const std::string l = support::read_file(log);
            if (l.find("installed " + padded + " bytes", seen_) != std::string::npos) {
                seen_ = l.size();
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(answers());
        return support::read_file(dir_->path() + "/data/internal-flash.bin")
            .substr(kApplicationOffset, bytes);
    }
    bool state_recorded() const {
        struct stat st {};
        return stat(state_.c_str(), &st) == 0;
    }

    static inline support::TempDir* dir_ = nullptr;
    static inline std::string service_;
    static inline pid_t pid_ = -1;
    static inline bool up_ = false;
    static inline size_t seen_ = 0;
    const std::string state_ = dir_->path() + "/state/update";
};

TEST_F(VanectlUpdate, ADroppedPacketIsResentFromTheMissingListAndTheImageInstalled) {
    const std::string img = make_image("a.bin", 11 * 256 + 100, 1);
    auto r = tool(dir_->path() + "/a.bin --drop-packet 4 --drop-packet 11");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("12 packets of type 28"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("12 sent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 resent from the missing list"), std::string::npos) << r.out;
    // Progress into a pipe: the erase with its expected length and the tool's limit, then a
    // line per tenth ending complete, then the wait for the restart with its limit.
    EXPECT_NE(r.err.find("waiting for the controller to erase its staging flash (deaf "
                         "meanwhile): 0:00 of about 2:30, giving up at 10:00"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("100%  12/12 packets"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("KB/s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("waiting for the controller to restart into the image: 0:00, giving up "
                         "at 2:00"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(state_recorded()) << "a finished transfer leaves no resume record";
    const std::string got = installed(img.size());
    EXPECT_TRUE(got == img) << "the installed image differs";
    // The hash of the file as sent is the one sha256sum gives; the padded image's is the one
    // the boot loader names.
    const std::string file_sha =
        support::run_command("sha256sum " + dir_->path() + "/a.bin").out.substr(0, 64);
    EXPECT_NE(r.out.find("2916 bytes, SHA-256 " + file_sha + " (the file as sent)"),
              std::string::npos)
        << r.out;
    const std::string installed_txt = support::read_file(dir_->path() + "/data/installed.txt");
    const size_t at = installed_txt.find("sha256 ");
    ASSERT_NE(at, std::string::npos) << installed_txt;
    EXPECT_NE(r.out.find("padded   3072 bytes (0xFF to whole packets), SHA-256 " +
                         installed_txt.substr(at + 7, 64)),
              std::string::npos)
        << r.out << installed_txt;
}

// A start the controller does not take gets no echo; the tool then finds the controller still
// answering and says what it does instead, rather than only that nothing came back.
TEST_F(VanectlUpdate, AStartNotTakenIsToldWithWhatTheControllerDoes) {
    make_image("c.bin", 1000, 4);
    auto r = tool("--type 27 " + dir_->path() + "/c.bin");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("did not take the start for type 27 (no echo, and it goes on answering: "
                         "mode stop (0x00), device type 28; it takes images of its own type "
                         "only)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(VanectlUpdate, ALostLinkIsResumedWithOnlyWhatIsMissing) {
    const std::string img = make_image("b.bin", 20 * 256, 2);
    make_image("other.bin", 20 * 256, 3);
    auto r = tool(dir_->path() + "/b.bin --stop-after 7 --drop-packet 2");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("--resume goes on where it stopped"), std::string::npos) << r.err;
    EXPECT_TRUE(state_recorded());

    // Another image cannot take up the transfer: the two would be mixed.
    r = tool(dir_->path() + "/other.bin --resume");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("start it without --resume"), std::string::npos) << r.err;

    r = tool(dir_->path() + "/b.bin --resume");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Packets 0, 1 and 3 to 7 came in the first run: 13 remain.
    EXPECT_NE(r.out.find("20 packets of type 28"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("13 sent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resumed, no erase"), std::string::npos) << r.out;
    EXPECT_FALSE(state_recorded());
    const std::string got = installed(img.size());
    EXPECT_TRUE(got == img) << "the installed image differs";

    // Nothing open any more: a resume is refused with a reason.
    r = tool(dir_->path() + "/b.bin --resume");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
}

// An image far too large is refused by its size before anything of it is read: a sparse 2 GB
// file is refused in one line, and the tool never holds more than a fraction of it.
TEST(VanectlUpdateImage, AHugeImageIsRefusedWithoutBeingRead) {
    support::TempDir dir;
    const std::string big = dir.path() + "/huge.bin";
    { std::ofstream f(big, std::ios::binary); }
    ASSERT_EQ(truncate(big.c_str(), 2LL << 30), 0);
    for (const char* type : {"", " --type 26"}) {
        SCOPED_TRACE(type);
        auto r = support::run_command(
            "exec " SOLVANE_BINARY_DIR "/vanectl --port /nonexistent update " + big + type);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("has 2147483648 bytes; at most"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_LT(support::peak_child_rss_kib(), 300 * 1024) << "the image was read";
    }
}

}  // namespace
