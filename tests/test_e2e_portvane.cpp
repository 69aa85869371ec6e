// End to end: the communication board's program in real time with its service line and its
// wired field bus on pseudo-terminals, driven by a libmodbus master on each.
#include <gtest/gtest.h>
#include <modbus.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/support.h"

namespace {

constexpr int kBatteryLowTrigger = 53;  // protected on this board
constexpr int kTracingAccuracy = 51;    // a float over two registers
constexpr int kEastSoftLimit = 103;
constexpr int kWestSoftLimit = 105;

float as_float(uint16_t h, uint16_t l) {
    const uint32_t u = uint32_t(h) << 16 | l;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

class Portvane : public testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
    void start() {
        service_path_ = dir_.path() + "/service";
        field_path_ = dir_.path() + "/field";
        program_.start(SOLVANE_BINARY_DIR "/portvane",
                       {"--data", dir_.path() + "/data", "--speed", "1", "--radio", "none",
                        "--service", "pty:" + service_path_, "--field", "pty:" + field_path_},
                       dir_.path() + "/run.log", {service_path_, field_path_});
        service_.open(service_path_, 115200);
        field_.open(field_path_, 9600);
        ASSERT_TRUE(service_.wait_until_answering(10))
            << support::read_file(dir_.path() + "/run.log");
        ASSERT_TRUE(field_.wait_until_answering(10));
    }
    void stop() {
        service_.close();
        field_.close();
        program_.stop();
    }
    float read_float(e2e::Master& m, int reg) {
        auto v = m.read(reg, 2);
        return as_float(v[0], v[1]);
    }
    bool write_float(e2e::Master& m, int reg, float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        const uint16_t words[2] = {static_cast<uint16_t>(u >> 16), static_cast<uint16_t>(u)};
        return modbus_write_registers(m.ctx(), reg, 2, words) == 2;
    }

    support::TempDir dir_;
    std::string service_path_, field_path_;
    e2e::RunningProgram program_;
    e2e::Master service_, field_;
};

TEST_F(Portvane, BothLinesAnswerAsTheCommunicationBoardAndHalfPacketsGetNoReply) {
    EXPECT_EQ(service_.read(5, 1)[0], 25);  // the device type
    EXPECT_EQ(field_.read(5, 1)[0], 25);
    EXPECT_TRUE(service_.raw({0x01, 0x6A, 0x00, 0x00, 0x00, 0x01}).empty());
    // The line is free again for the next request.
    EXPECT_EQ(service_.read(5, 1)[0], 25);
}

TEST_F(Portvane, AProtectedRegisterRefusesAPlainWriteAndTakesAPrivilegedOne) {
    const uint16_t before = service_.read(kBatteryLowTrigger, 1)[0];
    EXPECT_EQ(before, 2560);
    EXPECT_EQ(modbus_write_register(service_.ctx(), kBatteryLowTrigger, 2816), -1);
    modbus_flush(service_.ctx());
    EXPECT_EQ(service_.read(kBatteryLowTrigger, 1)[0], before);
    auto reply = field_.raw({0x01, 0xA0, 0x00, kBatteryLowTrigger, 0x0B, 0x00});
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 0xA0);
    EXPECT_EQ(service_.read(kBatteryLowTrigger, 1)[0], 2816);
}

TEST_F(Portvane, WriteChecksOfThisBoardAndDefaultsBackAfterARestart) {
    struct Case {
        int reg;
        float value;
        float expect;  // what the register holds afterwards
    };
    // The write is acknowledged either way; only an accepted value is kept.
    const Case cases[] = {
        {kTracingAccuracy, 0.5f, 2.0f},  {kTracingAccuracy, 1.0f, 1.0f},
        {kEastSoftLimit, 50.0f, 30.0f},  {kEastSoftLimit, 86.0f, 86.0f},
        {kWestSoftLimit, 200.0f, 90.0f}, {kWestSoftLimit, 150.0f, 150.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "register " << c.reg << " := " << c.value);
        EXPECT_TRUE(write_float(service_, c.reg, c.value)) << modbus_strerror(errno);
        EXPECT_FLOAT_EQ(read_float(field_, c.reg), c.expect);
    }
    // Nothing is saved on this board: a restart brings back every default.
    stop();
    start();
    EXPECT_FLOAT_EQ(read_float(service_, kTracingAccuracy), 2.0f);
    EXPECT_FLOAT_EQ(read_float(service_, kEastSoftLimit), 30.0f);
    EXPECT_FLOAT_EQ(read_float(service_, kWestSoftLimit), 90.0f);
    EXPECT_FLOAT_EQ(read_float(field_, 47), 30.0f);  // the latitude
}

}  // namespace
