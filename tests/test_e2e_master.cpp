// End to end: the controller program running in real time (--speed 1) with its service line on
// a pseudo-terminal, driven by real Modbus masters: libmodbus and mbpoll.
#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;

class Controller : public testing::Test {
  protected:
    void SetUp() override {
        service_ = dir_.path() + "/service";
        program_.start(SOLVANE_BINARY_DIR "/solvane",
                       {"--data", dir_.path() + "/data", "--speed", "1", "--clock",
                        "2024-06-21T10:00:00", "--service", "pty:" + service_},
                       dir_.path() + "/run.log", {service_});
        master_.open(service_, 115200);
        // The link task serves the ports once the Bluetooth module is set up (about 8 s).
        ASSERT_TRUE(master_.wait_until_answering(20)) << "the controller does not answer";
        ctx_ = master_.ctx();
    }
    void TearDown() override {
        master_.close();
        program_.stop();
    }
    std::vector<uint16_t> read(int addr, int n) { return master_.read(addr, n); }
    std::vector<uint16_t> read_after_save(int addr, int n) {
        return master_.read_after_save(addr, n);
    }
    std::vector<uint8_t> raw(std::vector<uint8_t> req) { return master_.raw(std::move(req)); }

    support::TempDir dir_;
    std::string service_;
    e2e::RunningProgram program_;
    e2e::Master master_;
    modbus_t* ctx_ = nullptr;
};

uint16_t hi(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return static_cast<uint16_t>(u >> 16);
}
uint16_t lo(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return static_cast<uint16_t>(u & 0xFFFF);
}
float as_float(uint16_t h, uint16_t l) {
    uint32_t u = uint32_t(h) << 16 | l;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

TEST_F(Controller, LibmodbusReadsWritesAndFollowsTheLog) {
    read(0, 19);
    auto compact = read(300, 22);
    auto plain = read(0, 6);
    EXPECT_EQ(compact[1], plain[5]);  // the device type, in both sets
    EXPECT_EQ(compact[2], plain[0]);  // the edition

    const uint16_t time[6] = {2024, 6, 21, 11, 30, 0};
    EXPECT_EQ(modbus_write_registers(ctx_, 23, 6, time), 6) << modbus_strerror(errno);

    // The main configuration keeps its plant's place (121.47 E, 31.23 N): another one is
    // acknowledged and refused, its time zone taken; the plant's place goes through.
    const float other_lon = 8.55f, other_lat = 47.37f, lon = 121.472641f, lat = 31.2317066f,
                tz = 8.0f;
    const uint16_t elsewhere[6] = {hi(other_lon), lo(other_lon), hi(other_lat),
                                   lo(other_lat), hi(2.0f),      lo(2.0f)};
    EXPECT_EQ(modbus_write_registers(ctx_, 391, 6, elsewhere), 6) << modbus_strerror(errno);
    auto back = read_after_save(391, 6);
    EXPECT_FLOAT_EQ(as_float(back[0], back[1]), lon);
    EXPECT_FLOAT_EQ(as_float(back[2], back[3]), lat);
    EXPECT_FLOAT_EQ(as_float(back[4], back[5]), 2.0f);
    const uint16_t site[6] = {hi(lon), lo(lon), hi(lat), lo(lat), hi(tz), lo(tz)};
    EXPECT_EQ(modbus_write_registers(ctx_, 391, 6, site), 6) << modbus_strerror(errno);
    back = read_after_save(391, 6);
    EXPECT_FLOAT_EQ(as_float(back[4], back[5]), tz);

    EXPECT_EQ(modbus_write_register(ctx_, 310, 0x20), 1) << modbus_strerror(errno);
    EXPECT_EQ(read(310, 1)[0], 0x20);

    // The clock task sets the clock, and the sun-position task works from it and the site: on
    // 21 June at 11:30 (UTC+8) at 121.47 E, 31.23 N the sun stands about 80 degrees high in
    // the south-east.
    std::this_thread::sleep_for(1500ms);
    auto now = read(23, 6);
    EXPECT_EQ(std::vector<uint16_t>(now.begin(), now.begin() + 4),
              (std::vector<uint16_t>{2024, 6, 21, 11}));
    EXPECT_TRUE(now[4] == 30 || now[4] == 31) << now[4];
    auto sun = read(7, 4);
    const float elevation = as_float(sun[0], sun[1]), azimuth = as_float(sun[2], sun[3]);
    EXPECT_NEAR(elevation, 80.3f, 1.0f);
    EXPECT_NEAR(azimuth, 142.0f, 1.5f);
    auto compact_sun = read(397, 2);  // the same in hundredths
    EXPECT_NEAR(compact_sun[0] / 100.0, elevation, 0.2);

    // Ten event records, newest first: ask for them, then read the transmit window. The work
    // mode written above is among them, as a mode record of the master's.
    EXPECT_EQ(modbus_write_register(ctx_, 10009, 1), 1) << modbus_strerror(errno);
    auto records = read(10100, 80);
    bool mode_record = false;
    for (int r = 0; r < 10; ++r) {
        const uint16_t* w = &records[8 * static_cast<size_t>(r)];
        if (w[3] == 2 && w[4] == 0x20 && w[6] == 1) mode_record = true;
    }
    EXPECT_TRUE(mode_record);
}

TEST_F(Controller, MbpollReadsRegisters) {
    modbus_close(ctx_);  // one master on the line at a time
    auto r = support::run_command("mbpoll -m rtu -b 115200 -P none -a 1 -0 -r 0 -c 19 -1 -o 2 " +
                                  service_);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    int values = 0;
    for (size_t p = 0; (p = r.out.find("\n[", p)) != std::string::npos; ++p) ++values;
    EXPECT_EQ(values, 19) << r.out;
    modbus_connect(ctx_);
}

TEST_F(Controller, APrivilegedWriteReachesAProtectedRegisterThatAPlainWriteCannot) {
    const uint16_t before = read(53, 1)[0];
    const uint16_t value = before == 2000 ? 2100 : 2000;
    // Plain single write of the battery-low trigger: refused without a reply.
    auto plain = raw({0x01, 0x06, 0x00, 53, static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value & 0xFF)});
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(read(53, 1)[0], before);
    auto privileged = raw({0x01, 0xA0, 0x00, 53, static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value & 0xFF)});
    ASSERT_EQ(privileged.size(), 8u);
    EXPECT_EQ(privileged[1], 0xA0);
    EXPECT_EQ(privileged[5], value & 0xFF);
    EXPECT_EQ(read(53, 1)[0], value);
}

}  // namespace
