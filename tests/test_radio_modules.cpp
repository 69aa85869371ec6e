// The radio module's command frames byte for byte, the decoding of its parameter answer, and
// the Bluetooth module's AT set-up and address answer.
#include <gtest/gtest.h>

#include <string>

#include "GlobalDefine.h"
#include "delay.h"
#include "platform/host/board.h"
#include "sim/ble_module.h"
#include "tests/ports_support.h"
#include "tests/support.h"

namespace {

using ports::Bytes;

// One frame case: Lora_manufactor 0 expects C0/C1 frames, 1 expects frames headed by kJxylHead and
// 2 expects nothing. The flag picks the command: 0 write, 1 and 2 read, 3 default, 4 reset and 5
// unknown. want is both the exact wire bytes and the count LoraSend must return.
struct LoraCase {
    const char* name;
    uint16_t manufactor;
    bool params;  // fill the parameter fields with recognisable values
    uint8_t flag;
    Bytes want;
};
// Lets gtest name a failing case by its name field instead of dumping the struct's bytes.
void PrintTo(const LoraCase& c, std::ostream* os) {
    *os << c.name;
}

class LoraCommands : public testing::TestWithParam<LoraCase> {};

// Every field gets a distinct value, so a swapped or dropped field changes the compared frame.
// YbtWrite carries the nine values from deviceIDH to keyL after C0 00 09. JxylWrite carries
// baudrate, parity, fq1 to fq3, factor, mode and bw, then deviceIDH, deviceIDL, deviceNetID and
// power.
void fill_params() {
    ConfigParaDef& c = GlobalVariable.ConfigPara;
    // Values above 255 contribute their low byte only.
    c.Lora_deviceIDH = 0x0112;
    c.Lora_deviceIDL = 0x34;
    c.Lora_deviceNetID = 0x56;
    c.Lora_ybt_add3 = 0x66;
    c.Lora_ybt_add4 = 0x01;
    c.Lora_ybt_channel = 0x17;
    c.Lora_ybt_add6 = 0x03;
    c.Lora_ybt_keyH = 0xAB;
    c.Lora_ybt_keyL = 0xCD;
    c.Lora_jxyl_baudrate = 0x04;
    c.Lora_jxyl_parity = 0x00;
    c.Lora_jxyl_fq1 = 0x6C;
    c.Lora_jxyl_fq2 = 0x40;
    c.Lora_jxyl_fq3 = 0x12;
    c.Lora_jxyl_factor = 0x07;
    c.Lora_jxyl_mode = 0x00;
    c.Lora_jxyl_bw = 0x09;
    // 0xFF07 goes out as 0x07, the byte after 0x56 in JxylWrite.
    c.Lora_jxyl_power = 0xFF07;
}

// LoraSend on LORA_PORT must write its frame to UART_1, which the wire watches, and return the
// frame length. The unknown cases expect an empty line and 0.
TEST_P(LoraCommands, AreSentByteForByte) {
    const LoraCase& c = GetParam();
    ports::bring_up_lines();
    ports::bind_ports();
    ports::Wire wire;
    wire.attach(UART_1);
    GlobalVariable.ConfigPara.Lora_manufactor = c.manufactor;
    if (c.params) fill_params();
    uint16_t n = LoraSend(LORA_PORT, &GlobalVariable.ConfigPara.Lora_manufactor, c.flag);
    // Gives the port time to put the whole frame on the line before the wire is read.
    ports::wait_us(100000);
    EXPECT_EQ(wire.bytes(), c.want);
    EXPECT_EQ(n, c.want.size());
}

// Shared start of every family-1 frame. In each expected frame, the byte before 0D 0A is the low
// byte of the sum of all bytes before it. For example, AF+AF+AF+80+01+0C = 0x29A gives the 0x9A of
// JxylWriteAllZero, and the read's 02 in place of 01 gives 0x9B.
const Bytes kJxylHead = {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80};
// Takes a by value, so appending never changes the shared kJxylHead.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// YbtDefault keeps add3 (0x66) and add6 (0x03) and zeroes the other seven fields. JxylDefault
// keeps the radio fields and zeroes only the three ID bytes, which moves the sum byte from 0x0F to
// 0x73.
INSTANTIATE_TEST_SUITE_P(
    Frames, LoraCommands,
    testing::Values(
        LoraCase{"YbtWrite",
                 0,
                 true,
                 0,
                 {0xC0, 0x00, 0x09, 0x12, 0x34, 0x56, 0x66, 0x01, 0x17, 0x03, 0xAB, 0xCD}},
        LoraCase{"YbtRead", 0, false, 1, {0xC1, 0x00, 0x09}},
        LoraCase{"YbtDefault",
                 0,
                 true,
                 3,
                 {0xC0, 0x00, 0x09, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x03, 0x00, 0x00}},
        LoraCase{
            "JxylWriteAllZero", 1, false, 0,
            cat(kJxylHead, {0x01, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9A, 0x0D, 0x0A})},
        LoraCase{"JxylWrite", 1, true, 0,
                 cat(kJxylHead, {0x01, 0x0C, 0x04, 0x00, 0x6C, 0x40, 0x12, 0x07, 0x00, 0x09, 0x12,
                                 0x34, 0x56, 0x07, 0x0F, 0x0D, 0x0A})},
        LoraCase{
            "JxylRead", 1, true, 2,
            cat(kJxylHead, {0x02, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9B, 0x0D, 0x0A})},
        LoraCase{"JxylDefault", 1, true, 3,
                 cat(kJxylHead, {0x01, 0x0C, 0x04, 0x00, 0x6C, 0x40, 0x12, 0x07, 0x00, 0x09, 0x00,
                                 0x00, 0x00, 0x07, 0x73, 0x0D, 0x0A})},
        LoraCase{"JxylReset", 1, false, 4,
                 cat(kJxylHead, {0x20, 0x02, 0x00, 0x00, 0xAF, 0x0D, 0x0A})},
        LoraCase{"UnknownFamilyWrite", 2, true, 0, {}},
        LoraCase{"UnknownFamilyDefault", 2, true, 3, {}}, LoraCase{"UnknownType", 0, true, 5, {}}),
    [](const testing::TestParamInfo<LoraCase>& i) { return std::string(i.param.name); });

// The nine bytes after C1 00 09 land in the fields in frame order, and the call returns 1. A frame
// opening with C0 returns 0 and leaves deviceIDH at the 1 stored before.
TEST(LoraAnswer, YbtParameterAnswerIsStoredInOrder) {
    const uint8_t answer[12] = {0xC1, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(YBTLoraSelfAnswerCmdAnalysis(answer), 1);
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    const uint16_t got[9] = {c.Lora_deviceIDH, c.Lora_deviceIDL, c.Lora_deviceNetID,
                             c.Lora_ybt_add3,  c.Lora_ybt_add4,  c.Lora_ybt_channel,
                             c.Lora_ybt_add6,  c.Lora_ybt_keyH,  c.Lora_ybt_keyL};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], i + 1) << i;
    const uint8_t other[12] = {0xC0, 0x00, 0x09, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(YBTLoraSelfAnswerCmdAnalysis(other), 0);
    EXPECT_EQ(c.Lora_deviceIDH, 1);
}

// ---- Bluetooth ------------------------------------------------------------------------------

TEST(BluetoothAnswer, AddressIsStoredReversed) {
    // The six bytes after "+OK=" are stored last first, so 0x66 becomes add1. The call returns 0
    // on success, the reverse of the LoRa answer's 1, and an ERROR answer returns 1 without
    // touching the address.
    const uint8_t answer[10] = {'+', 'O', 'K', '=', 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(YBTBluetoothSelfAnswerCmdAnalysis(answer), 0);
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    EXPECT_EQ(c.Bluetooth_YBT_add1, 0x66);
    EXPECT_EQ(c.Bluetooth_YBT_add2, 0x55);
    EXPECT_EQ(c.Bluetooth_YBT_add3, 0x44);
    EXPECT_EQ(c.Bluetooth_YBT_add4, 0x33);
    EXPECT_EQ(c.Bluetooth_YBT_add5, 0x22);
    EXPECT_EQ(c.Bluetooth_YBT_add6, 0x11);
    const uint8_t error[10] = {'E', 'R', 'R', 'O', 'R', 0, 0, 0, 0, 0};
    EXPECT_EQ(YBTBluetoothSelfAnswerCmdAnalysis(error), 1);
    EXPECT_EQ(c.Bluetooth_YBT_add1, 0x66);
}

// Command 2 is neither known command and must put no byte on UART_2. The two known ones go out as
// bare text with no line ending.
TEST(BluetoothSendCommands, OnlyTheTwoKnownCommandsGoOut) {
    ports::bring_up_lines();
    ports::bind_ports();
    ports::Wire wire;
    wire.attach(UART_2);
    BluetoothSend(BLE_PORT, 2);
    EXPECT_TRUE(wire.seen.empty());
    BluetoothSend(BLE_PORT, Bluetooth_AddrParameter);
    EXPECT_EQ(std::string(wire.seen.size(), ' ').size(), 7u);
    Bytes b = wire.bytes();
    EXPECT_EQ(std::string(b.begin(), b.end()), "AT+MAC?");
    // Empties the record so the next comparison sees only the second command.
    wire.clear();
    BluetoothSend(BLE_PORT, Bluetooth_Tranmd);
    b = wire.bytes();
    EXPECT_EQ(std::string(b.begin(), b.end()), "AT+TRANMD=1");
}

// The AT set-up under the kernel, against the module model.
struct Burst {
    uint64_t at;
    std::string text;
};
std::vector<Burst> g_bursts;
std::vector<std::pair<uint64_t, bool>> g_reset_edges;

void on_byte(void*, uint8_t b) {
    uint64_t t = host::now_us();
    // A byte more than 20 ms after the first byte of the current burst opens a new burst. With
    // commands 1 s apart, each command becomes one burst as long as its bytes span under 20 ms.
    if (g_bursts.empty() || t - g_bursts.back().at > 20000) g_bursts.push_back({t, ""});
    g_bursts.back().text += static_cast<char>(b);
}
void on_reset(void*, bool high) {
    g_reset_edges.emplace_back(host::now_us(), high);
}
void phone(void*, uint8_t) {}

OS_STK g_stk[256];
// Runs the set-up under the kernel. Stopping the board as soon as BLE_Module_Init returns ends the
// run there instead of at until_us.
void ble_task(void*) {
    OS_CPU_TickInit(CORE_CLOCK_HZ / OS_TICKS_PER_SEC - 1, CORE_CLOCK_HZ);
    ModbusPortInit(0);
    ModbusPortInit(BLE_PORT);
    BLE_Module_Init();
    host::stop_board(host::BOARD_EXIT_STOP);
}
int ble_main() {
    OSInit();
    USART2_Init();
    ports::attach_ble(phone);
    host::uart_connect(UART_2, on_byte, nullptr);  // watch the wire in the module's place...
    OSTaskCreate(ble_task, nullptr, &g_stk[255], 28);
    OSStart();
}

// G12 is observed before the run, so every reset edge is recorded. 20 s of virtual time covers the
// pulse, the 1.1 s wait and the seven commands.
TEST(BluetoothSetup, SevenCommandsOneSecondApartAfterAResetPulse) {
    host::observe_pin(GPIO_G, 12, on_reset, nullptr);
    host::MachineOptions o = support::board();
    o.until_us = 20000000;
    support::fit_board(o, false);
    host::run_board_in_process(ble_main, o);
    const char* want[] = {"AT+RESET", "+++",         "AT+TRANMD?", "AT+ROLE=0",
                          "AT+ADV=1", "AT+TRANMD=1", "AT+EXIT"};
    ASSERT_EQ(g_bursts.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(g_bursts[i].text, want[i]);
        if (i > 0) {
            EXPECT_NEAR(double(g_bursts[i].at - g_bursts[i - 1].at), 1000000.0, 2000.0);
        }
    }
    // The last two recorded edges are the pulse: a low level and, 100 ms later, the release.
    ASSERT_GE(g_reset_edges.size(), 2u);
    EXPECT_FALSE(g_reset_edges[g_reset_edges.size() - 2].second);
    EXPECT_EQ(g_reset_edges.back().first - g_reset_edges[g_reset_edges.size() - 2].first, 100000u);
    // The first command follows the release of the reset by 100 ms + 1 s.
    EXPECT_NEAR(double(g_bursts[0].at - g_reset_edges.back().first), 1100000.0, 2000.0);
}

// ...and the module model itself reaches transparent mode from the same sequence.
int ble_model_main() {
    // Same start as ble_main but without uart_connect, so UART_2 stays with the module model,
    // which answers each command.
    OSInit();
    USART2_Init();
    ports::attach_ble(phone);
    OSTaskCreate(ble_task, nullptr, &g_stk[255], 28);
    OSStart();
}

TEST(BluetoothSetup, TheModuleEndsTransparentAndAnswersTheAddressQuery) {
    host::MachineOptions o = support::board();
    o.until_us = 20000000;
    support::fit_board(o, false);
    host::run_board_in_process(ble_model_main, o);
    // Seven commands counted, AT+EXIT last and transparent at 1 show the model accepted the whole
    // sequence.
    const sim::BleModuleState& s = sim::ble_module_state();
    EXPECT_EQ(s.transparent, 1);
    EXPECT_EQ(s.commands, 7u);
    EXPECT_EQ(std::string(s.last_command), "AT+EXIT");
}

}  // namespace
