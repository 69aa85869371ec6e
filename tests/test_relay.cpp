// Relay sequences on the field link: polling a target list one target per relay step, passing
// the awaited answer back as 0x71, sending a frame on once, and refusing what does not fit.
#include <string>

#include "tests/link_support.h"

namespace {

using linktest::LinkTask;
using ports::Bytes;

// Frames the controller put on the radio line, split where the line fell silent.
std::vector<std::pair<uint64_t, Bytes>> frames(const ports::Wire& w) {
    std::vector<std::pair<uint64_t, Bytes>> out;
    for (size_t i = 0; i < w.seen.size(); ++i) {
        if (i == 0 || w.seen[i].first - w.seen[i - 1].first > 2000)
            out.push_back({w.seen[i].first, {}});
        out.back().second.push_back(w.seen[i].second);
    }
    return out;
}

class Relay : public LinkTask {
  protected:
    // Cycles until the command has been taken from the line (the seventh silent poll).
    void command(const Bytes& body) {
        master_sends(UART_1, body);
        cycles_until([] { return retried_relay2send_times > 0 || relay_requested > 0; }, 30);
    }
};

TEST_F(Relay, TwoTargetsAreAskedOneRelayStepApartAndTheRelayEnds) {
    command({0x01, 0x70, 0x00, 0x10, 0x00, 0x02, 0x02, 0x07, 0x09});
    const uint64_t taken = host::now_us();
    cycles(120);
    auto f = frames(wires[UART_1]);
    ASSERT_EQ(f.size(), 2u);  // the command itself is never answered
    EXPECT_EQ(f[0].second, ports::with_crc({0x07, 0x03, 0x00, 0x10, 0x00, 0x02}));
    EXPECT_EQ(f[1].second, ports::with_crc({0x09, 0x03, 0x00, 0x10, 0x00, 0x02}));
    // The first request in the next cycle, the second 51 cycles later.
    EXPECT_LT(f[0].first - taken, 30000u + 10 * 1042u);
    EXPECT_EQ(f[1].first - f[0].first, 51u * 30000u);
    EXPECT_EQ(retried_relay2send_times, 0);
    // Nothing more is sent, and about 3 s after the end the relay is cleared.
    cycles(150);
    EXPECT_EQ(frames(wires[UART_1]).size(), 2u);
    EXPECT_EQ(relay_serial_no, 0);
    EXPECT_EQ(blind_postion_totals, 0);
}

TEST_F(Relay, OnlyTheAnswerOfTheTargetLastAskedIsPassedBack) {
    command({0x01, 0x70, 0x00, 0x10, 0x00, 0x01, 0x02, 0x07, 0x09});
    cycles(60);  // 7 and then 9 have been asked
    ASSERT_EQ(frames(wires[UART_1]).size(), 2u);
    master_sends(UART_1, {0x07, 0x03, 0x02, 0x12, 0x34});  // 7 answers too late
    cycles(10);
    EXPECT_EQ(frames(wires[UART_1]).size(), 2u);
    master_sends(UART_1, {0x09, 0x03, 0x02, 0x56, 0x78});
    cycles(10);
    auto f = frames(wires[UART_1]);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[2].second, ports::with_crc({0x09, 0x71, 0x02, 0x56, 0x78}));
    EXPECT_EQ(relay_request_flag, RELAY_IDLE);
}

TEST_F(Relay, AFrameToSendOnGoesOutOnceWithAFreshCrc) {
    // L = 8: six bytes from offset 5.
    command({0x01, 0x70, 0xFF, 0xFF, 0x08, 0x0A, 0x06, 0x00, 0x64, 0x00, 0x20});
    cycles(300);
    auto f = frames(wires[UART_1]);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].second, ports::with_crc({0x0A, 0x06, 0x00, 0x64, 0x00, 0x20}));
}

struct Refused {
    const char* name;
    Bytes body;
};
void PrintTo(const Refused& r, std::ostream* os) {
    *os << r.name;
}

class RelayRefused : public Relay, public testing::WithParamInterface<Refused> {};

TEST_P(RelayRefused, NothingGoesOutAndTheRelayEnds) {
    command(GetParam().body);
    cycles(300);
    EXPECT_TRUE(wires[UART_1].seen.empty());
    EXPECT_EQ(retried_relay2send_times, 0);
}

Bytes list_of(int targets) {
    Bytes b = {0x01, 0x70, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(targets)};
    for (int i = 0; i < targets; ++i) b.push_back(static_cast<uint8_t>(i + 2));
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RelayRefused,
    testing::Values(
        // every controller that hears a broadcast send-on command would repeat it: none does
        Refused{"BroadcastSendOn", {0x00, 0x70, 0xFF, 0xFF, 0x05, 0x0A, 0x03, 0x00}},
        Refused{"FiftyOneTargets", list_of(51)},
        Refused{"ListLongerThanTheFrame", {0x01, 0x70, 0x00, 0x00, 0x00, 0x01, 0x05, 0x07}},
        Refused{"SendOnLongerThanTheFrame", {0x01, 0x70, 0xFF, 0xFF, 0x20, 0x0A, 0x03}},
        Refused{"EmptyList", {0x01, 0x70, 0x00, 0x00, 0x00, 0x01, 0x00}}),
    [](const testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

TEST_F(Relay, FiftyTargetsAreAllAsked) {
    command(list_of(50));
    cycles(50 * 51 + 5);
    auto f = frames(wires[UART_1]);
    ASSERT_EQ(f.size(), 50u);
    EXPECT_EQ(f.back().second[0], 51);
    EXPECT_EQ(retried_relay2send_times, 0);
}

TEST_F(Relay, ABroadcastTargetListIsCarriedOut) {
    command({0x00, 0x70, 0x00, 0x00, 0x00, 0x01, 0x01, 0x07});
    cycles(5);
    auto f = frames(wires[UART_1]);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].second[0], 0x07);
}

TEST_F(Relay, OnTheServiceLineASendOnCommandIsAnsweredThere) {
    master_sends(UART_7, {0x01, 0x70, 0xFF, 0xFF, 0x05, 0x0A, 0x03, 0x00});
    cycles(20);
    EXPECT_EQ(wires[UART_7].bytes(), ports::with_crc({0x0A, 0x03, 0x00}));
    EXPECT_TRUE(wires[UART_1].seen.empty());
}

}  // namespace
