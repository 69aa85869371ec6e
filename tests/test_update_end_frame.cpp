// An end frame racing the last packet, through the whole program. The master sends packets 0
// and 1 on the service line, packet 2 on the field bus and the end on the service line a moment
// later: both are taken in the same link cycle or the end first. An end taken before the packet
// is echoed with the transfer left open (the master sends it again); one taken after must hand
// over the image whole, whatever the save task had still to program. Every run ends with the
// boot loader installing exactly the image sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "programs/solvane/sha256.h"
#include "tests/support.h"

namespace {

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

std::string PacketLine(double at, const char* port, const std::vector<uint8_t>& image, int n) {
    const uint8_t head[4] = {0x01, 0x65, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    char b[64];
    std::snprintf(b, sizeof b, "@%.2f %s ", at, port);
    return b + Hex(head, 4) + " " + Hex(image.data() + 256 * n, 256) + "\n";
}

class EndFrameRace : public ::testing::TestWithParam<double> {};

TEST_P(EndFrameRace, TheImageInstalledIsTheImageSent) {
    const double offset = GetParam();
    if (support::kSanitized && offset != 0.27)
        GTEST_SKIP() << "the sanitizers run the offset that lost the image; the optimised run "
                        "has them all";
    std::vector<uint8_t> image(3 * 256);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37 + i / 256);
    char end[64];
    std::snprintf(end, sizeof end, "@%.2f service 01 66 00 03\n", 200 + offset);
    const std::string script =
        "@12 service 01 64 00 1C 00 00\n" + PacketLine(190, "service", image, 0) +
        PacketLine(195, "service", image, 1) + PacketLine(200, "field", image, 2) + end +
        // What a master does after an echoed end that brought no
        // restart: the missing list, then the end again.
        "@205 service 01 67 00 03\n@206 service 01 66 00 03\n";
    support::TempDir dir;
    std::ofstream(dir.path() + "/s.txt") << script;
    const auto r =
        support::run_command(kSolvane + " --data " + dir.path() +
                             "/d --speed max --radio none --until 215 --clock "
                             "2024-06-21T10:00:00 --script " +
                             dir.path() + "/s.txt --script-log " + dir.path() + "/log.txt");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string want =
        "installed 768 bytes, sha256 " + host::sha256_hex(image.data(), image.size());
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    // One install: the image is handed over once.
    EXPECT_EQ(r.err.find("installed", r.err.find(want) + 1), std::string::npos) << r.err;
}

// The packet's frame lasts about 0.27 s on the wired bus: below that the end is taken first.
INSTANTIATE_TEST_SUITE_P(Offsets, EndFrameRace, ::testing::Values(0.0, 0.27, 0.3, 0.33, 0.6),
                         [](const auto& info) {
                             return "Plus" + std::to_string(static_cast<int>(info.param * 100)) +
                                    "cs";
                         });

}  // namespace
