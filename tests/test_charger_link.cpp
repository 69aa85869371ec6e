// The charger link: register reads and writes and the self-test, bit by bit against the
// charger model on the open-drain lines, with and without clock stretching, and with no
// charger on the bus.
#include <gtest/gtest.h>

#include <vector>

#include "IICBSP.h"
#include "delay.h"
#include "platform/host/machine.h"
#include "sim/solvane_board.h"

namespace {

// The board fit that world passes to attach_solvane. SetUp rebuilds it before each run as a bare
// board with only the charger fitted.
sim::SolvaneFit g_fit;
// The script that script_task runs once the I2C lines are initialised; run sets it before each
// board run.
void (*g_script)();

void world(void*) {
    // The machine's world hook: it attaches the simulated board, with the charger model, according
    // to g_fit.
    sim::attach_solvane(&g_fit);
}

OS_STK g_stk[1024];
void script_task(void*) {
    // The lines are set up before the script runs so its first transfer sees the bus already
    // configured. The task then idles rather than returning.
    I2C_GPIO_Init();
    g_script();
    for (;;) OSTimeDly(1000);
}

int charger_main() {
    delay_init(168);
    OSInit();
    OSTaskCreate(script_task, nullptr, &g_stk[1023], 27);
    OSStart();
}

class ChargerLink : public ::testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        g_fit = sim::SolvaneFit::bare();
        g_fit.charger = true;
        sim::Charger& c = charger();
        c.set_present(true);
        c.set_stretch_us(0);
        c.clear_heard();
        // A marker value that is neither pass (1) nor fail (0), so a self-test that never ran
        // cannot pass by accident.
        testIIC = 0xEE;
    }
    void TearDown() override { host::power_off(); }
    static sim::Charger& charger() { return sim::solvane_world().charger; }
    static void run(void (*script)()) {
        g_script = script;
        host::MachineOptions o;
        o.world = world;
        // Each script gets 500 ms of virtual time before the run ends.
        o.until_us = 500000;
        host::run_board_in_process(charger_main, o);
    }
};

uint8_t g_read;
uint8_t g_written;

TEST_F(ChargerLink, ReadSendsTheRegisterLowByteFirstThenARepeatedStartAndOneByte) {
    charger().set_reg(0x1234, 0xA5);
    charger().set_reg(0x1235, 0x11);
    // A lambda that captures nothing converts to the plain function pointer run takes, so results
    // come back through the globals.
    run([] { g_read = Charger_ReadReg(0x1234); });
    EXPECT_EQ(g_read, 0xA5);
    using C = sim::Charger;
    // Start, then address 0xD8 for a write, then the register 0x1234 as 0x34 followed by 0x12. A
    // repeated start follows, then 0xD9 (the same address with the read bit set), then stop after
    // the single byte.
    const std::vector<int> expected = {C::kStart, 0xD8, 0x34, 0x12, C::kStart, 0xD9, C::kStop};
    EXPECT_EQ(charger().heard(), expected);
}

TEST_F(ChargerLink, WritesAndReadsBackWithAndWithoutClockStretching) {
    for (uint32_t stretch : {0u, 40u}) {
        // SetUp runs again so the second pass, with stretching, starts from a fresh fit and a
        // fresh charger with nothing heard.
        SetUp();
        charger().set_stretch_us(stretch);
        charger().set_reg(0x0200, 0x00);
        run([] {
            g_written = Charger_WriteReg(0x0200, 0xC3);
            g_read = Charger_ReadReg(0x0200);
        });
        EXPECT_EQ(g_written, 1) << stretch;
        EXPECT_EQ(charger().reg(0x0200), 0xC3) << stretch;
        EXPECT_EQ(g_read, 0xC3) << stretch;
        if (stretch) {
            EXPECT_GE(charger().stretches(), 7u);  // after each byte it acknowledged
        }
    }
}

TEST_F(ChargerLink, SelfTestWritesTwoReadsItBackAndRestoresTheRegister) {
    charger().set_reg(0, 0x5A);
    run([] { Simple_Test(); });
    // A pass needs all four: the result 1, the original 0x5A saved, the written 2 read back, and
    // the register holding 0x5A again afterwards.
    EXPECT_EQ(testIIC, 1);
    EXPECT_EQ(iic_test_saved, 0x5A);
    EXPECT_EQ(iic_test_read, 2);
    EXPECT_EQ(charger().reg(0), 0x5A);
}

TEST_F(ChargerLink, WithoutAChargerReadsGiveFFWritesFailAndTheSelfTestFails) {
    charger().set_present(false);
    run([] {
        // With no device driving the open-drain lines they stay high, so the read byte is all
        // ones, 0xFF.
        g_read = Charger_ReadReg(0);
        g_written = Charger_WriteReg(0, 2);
        Simple_Test();
    });
    EXPECT_EQ(g_read, 0xFF);
    EXPECT_EQ(g_written, 0);
    EXPECT_EQ(testIIC, 0);
}

}  // namespace
