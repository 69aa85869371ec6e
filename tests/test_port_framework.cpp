// Port framework: frames end on silence counted in polls, CRC checks, module answers without a
// CRC, and sends under the port lock with the CRC appended.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GlobalDefine.h"
#include "tests/module_reset.h"
#include "tests/ports_support.h"

namespace {

using ports::Bytes;
using ports::with_crc;

// Each test starts from reset port modules, then brought-up lines, then bound ports, in that
// order.
class PortFramework : public testing::Test {
  protected:
    void SetUp() override {
        module_reset::ports();
        ports::bring_up_lines();
        ports::bind_ports();
    }
    // Polls until the frame is taken or `max_polls` have failed; returns the poll number that
    // took it (1-based) or 0.
    int poll_until_taken(uint8_t port, int max_polls, Bytes* got) {
        uint8_t buf[COM_BUFFER_SIZE];
        uint16_t n = 0;
        // A frame is only handed over after enough empty polls, so the poll number measures the
        // silence.
        for (int i = 1; i <= max_polls; ++i) {
            // A return of 0 means a frame was taken, and n then holds its length including the
            // CRC.
            if (ModbusRead(port, &n, buf) == 0) {
                got->assign(buf, buf + n);
                return i;
            }
        }
        return 0;
    }
};

// Body bytes follow i*7+1, wrapping at 256, so neighbours differ; with_crc adds the two CRC bytes,
// making total the full length.
Bytes frame_of_length(size_t total) {
    Bytes body(total - 2);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    return with_crc(body);
}

TEST_F(PortFramework, FrameIsTakenOnTheSeventhSilentPollWithItsCrc) {
    // 300 is the largest frame a port keeps; the 301st byte is discarded in a later test.
    for (size_t len : {4u, 8u, 300u}) {
        SCOPED_TRACE(len);
        Bytes f = frame_of_length(len);
        ports::feed(LoRa485_RcvByte, f);
        Bytes got;
        // The first six polls after the last byte return nothing, and the seventh takes the frame.
        EXPECT_EQ(poll_until_taken(LORA_PORT, 10, &got), 7);
        EXPECT_EQ(got, f);  // the length counts the two CRC bytes
        // After the frame is taken, every used byte of the receive buffer is back at 0xFF.
        for (size_t i = 0; i < len; ++i) ASSERT_EQ(ComPara[0].RxBuf[i], 0xFF) << i;
        EXPECT_EQ(ComPara[0].TimerEn, COM_IDLE);
    }
}

TEST_F(PortFramework, AByteDuringTheSilenceRestartsTheCount) {
    Bytes f = frame_of_length(10);
    // All but the last byte.
    Bytes head(f.begin(), f.end() - 1);
    ports::feed(Debug485_RcvByte, head);
    uint8_t buf[COM_BUFFER_SIZE];
    uint16_t n = 0;
    // Six silent polls, one short of taking the frame.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(ModbusRead(DEBUG485_PORT, &n, buf), -1);
    // The late byte restarts the count, so seven more polls are needed and the frame arrives
    // whole.
    Debug485_RcvByte(f.back());
    Bytes got;
    EXPECT_EQ(poll_until_taken(DEBUG485_PORT, 10, &got), 7);
    EXPECT_EQ(got, f);
}

TEST_F(PortFramework, The301stByteDiscardsTheFrameAndTheNextStartsAfresh) {
    Bytes f = frame_of_length(300);
    ports::feed(LoRa485_RcvByte, f);
    LoRa485_RcvByte(0x42);  // one too many
    // The overflow empties the count and returns the port to idle at once, without waiting for
    // silence.
    EXPECT_EQ(ComPara[0].RxDataCnt, 0);
    EXPECT_EQ(ComPara[0].TimerEn, COM_IDLE);
    // A short frame that follows the discard is taken normally.
    Bytes next = with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    ports::feed(LoRa485_RcvByte, next);
    Bytes got;
    EXPECT_EQ(poll_until_taken(LORA_PORT, 10, &got), 7);
    EXPECT_EQ(got, next);
}

struct AnswerCase {
    const char* name;
    uint8_t port;
    Bytes bytes;
    bool delivered;  // copied to the read buffer although ModbusRead fails
    // Receive flags expected afterwards for the three module kinds.
    uint8_t lora_receive, ybt_receive, ble_receive;
    // Whether LoraParaWrite, set to 1 before the feed, is expected still to be 1.
    bool para_write_after;
    // Expected Lora_Reset, which starts at 1.
    uint8_t lora_reset_after;
};

// Prints only the case name in gtest output.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ModuleAnswers : public PortFramework, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ModuleAnswers, AreRecognisedWithoutACrcAndReadStillFails) {
    const AnswerCase& c = GetParam();
    // Both flags are preset so a case can show an answer clearing or changing them.
    GlobalVariable.WriteFlag.LoraParaWrite = 1;
    GlobalVariable.VarFlag.Lora_Reset = 1;
    // Picks the receive callback that belongs to the port.
    void (*rcv)(uint8_t) = c.port == LORA_PORT  ? LoRa485_RcvByte
                           : c.port == BLE_PORT ? BleModule_RcvPacket
                                                : Debug485_RcvByte;
    ports::feed(rcv, c.bytes);
    uint8_t buf[COM_BUFFER_SIZE];
    std::memset(buf, 0xEE, sizeof buf);
    uint16_t n = 0;
    // Six polls return nothing; the seventh, where a valid frame would be taken, still fails for
    // every case.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(ModbusRead(c.port, &n, buf), -1);
    EXPECT_EQ(ModbusRead(c.port, &n, buf), -1);
    // Even a failing read reports the received length.
    EXPECT_EQ(n, c.bytes.size());
    // The buffer was filled with 0xEE, so matching bytes show the answer was copied.
    EXPECT_EQ(Bytes(buf, buf + c.bytes.size()) == c.bytes, c.delivered);
    EXPECT_EQ(Lora_Receive_flag, c.lora_receive);
    EXPECT_EQ(YBTLora_Receive_flag, c.ybt_receive);
    EXPECT_EQ(YBTBlooth_Receive_flag, c.ble_receive);
    EXPECT_EQ(GlobalVariable.WriteFlag.LoraParaWrite, c.para_write_after ? 1u : 0u);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, c.lora_reset_after);
}

// Builds an answer from text followed by raw tail bytes.
Bytes text(const std::string& s, Bytes tail = {}) {
    Bytes b(s.begin(), s.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// BadCrc carries a zeroed CRC and is neither delivered nor flagged; JxylResetAck alone moves
// Lora_Reset to 2; the same +OK= answer is recognised on BLE_PORT and not on DEBUG485_PORT.
INSTANTIATE_TEST_SUITE_P(
    Frames, ModuleAnswers,
    testing::Values(
        AnswerCase{"BadCrc",
                   LORA_PORT,
                   {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
                   false,
                   0,
                   0,
                   0,
                   true,
                   1},
        AnswerCase{"YbtParameters",
                   LORA_PORT,
                   {0xC1, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                   true,
                   1,
                   1,
                   0,
                   false,
                   1},
        AnswerCase{"YbtHeadButWrongLength",
                   LORA_PORT,
                   {0xC1, 0x00, 0x09, 1, 2, 3},
                   false,
                   0,
                   0,
                   0,
                   true,
                   1},
        AnswerCase{"JxylResetAck",
                   LORA_PORT,
                   {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80, 0x20, 0x02, 0x80, 0x00, 0x2F, 0x0D, 0x0A},
                   false,
                   0,
                   0,
                   0,
                   true,
                   2},
        AnswerCase{"JxylWriteAck",
                   LORA_PORT,
                   {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80, 0x01, 0x0C},
                   false,
                   0,
                   0,
                   0,
                   false,
                   1},
        AnswerCase{"JxylReadAnswer",
                   LORA_PORT,
                   {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80, 0x02, 0x0C},
                   false,
                   1,
                   0,
                   0,
                   true,
                   1},
        AnswerCase{"BluetoothAddressOnPort1", BLE_PORT,
                   text("+OK=", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), true, 0, 0, 1, true, 1},
        AnswerCase{"BluetoothAddressShort", BLE_PORT, text("+OK=", {0x11, 0x22}), false, 0, 0, 0,
                   true, 1},
        AnswerCase{"BluetoothAddressOnPort8", DEBUG485_PORT,
                   text("+OK=", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), false, 0, 0, 0, true, 1}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

TEST_F(PortFramework, UnboundAndOutOfRangePortsGiveNothing) {
    RS485_RESERVE0_RcvByte(0x01);  // port 9 has no record
    EXPECT_EQ(ComPara[9].RxDataCnt, 0);
    uint8_t buf[COM_BUFFER_SIZE];
    uint16_t n = 0;
    EXPECT_EQ(ModbusRead(9, &n, buf), -1);
    // 12 and 255 lie outside the port table and give -1 like an unbound port.
    EXPECT_EQ(ModbusRead(12, &n, buf), -1);
    EXPECT_EQ(ModbusRead(255, &n, buf), -1);
}

// ---- sends -----------------------------------------------------------------------------------

class PortSends : public PortFramework {
  protected:
    // A recorder is attached to every UART, so a byte sent on any line is captured.
    void SetUp() override {
        PortFramework::SetUp();
        for (int u = 0; u < PLATFORM_UART_COUNT; ++u) wires[u].attach(static_cast<PlatformUart>(u));
    }
    size_t total_on_wires() const {
        size_t n = 0;
        for (const auto& w : wires) n += w.seen.size();
        return n;
    }
    // One recorder per UART, indexed by PlatformUart.
    ports::Wire wires[PLATFORM_UART_COUNT];
};

TEST_F(PortSends, Port0SendsByDmaWithTheCrcAndTurnsTheLineAround) {
    const Bytes reply = {0x01, 0x03, 0x02, 0x12, 0x34};
    ModbusSend(LORA_PORT, static_cast<uint16_t>(reply.size()), reply.data());
    // The call returns at once; the radio line sends in the background.
    EXPECT_TRUE(platform_gpio_read(GPIO_A, 11));
    EXPECT_TRUE(wires[UART_1].seen.empty());
    // 20 ms covers seven characters at 9600 bit/s, about 7.3 ms.
    ports::wait_us(20000);
    EXPECT_EQ(wires[UART_1].bytes(), with_crc(reply));
    // Five reply bytes plus two CRC bytes make seven, whose start times span six character times
    // of 1042 microseconds.
    EXPECT_FALSE(platform_gpio_read(GPIO_A, 11));
    // Seven characters at 9600 bit/s, back to back.
    EXPECT_EQ(wires[UART_1].seen.back().first - wires[UART_1].seen.front().first, 6u * 1042u);
}

TEST_F(PortSends, BytesHeardWhileSendingOnPort0AreNotTaken) {
    const Bytes reply = {0x01, 0x03, 0x02, 0x12, 0x34};
    ModbusSend(LORA_PORT, static_cast<uint16_t>(reply.size()), reply.data());
    const Bytes noise = {0x55, 0x66};
    // The peer sends noise during the send.
    host::uart_peer_send(UART_1, noise.data(), 2, 9600);
    ports::wait_us(20000);
    // The noise is not counted and does not leave the port receiving.
    EXPECT_EQ(ComPara[0].RxDataCnt, 0);
    EXPECT_NE(ComPara[0].TimerEn, COM_RECEIVING);
}

TEST_F(PortSends, Port8RaisesItsDirectionPinAroundTheBytesAndDropsTheEcho) {
    const Bytes reply = {0x01, 0x06, 0x00, 0x10, 0x00, 0x01};
    // Time taken before the call, so the first byte's time can be checked against it.
    const uint64_t t0 = host::now_us();
    ModbusSend(DEBUG485_PORT, static_cast<uint16_t>(reply.size()), reply.data());
    // The bytes are already on the wire when the call returns, unlike port 0.
    EXPECT_EQ(wires[UART_7].bytes(), with_crc(reply));
    // The whole send ran inside the call, after the 5 ms settle of the line driver.
    EXPECT_GE(wires[UART_7].seen.front().first, t0);
    // The direction pin is low again on return.
    EXPECT_FALSE(platform_gpio_read(GPIO_F, 8));
    EXPECT_EQ(ComPara[8].RxDataCnt, 0);  // the bus echo of our own bytes is gone
    uint8_t buf[COM_BUFFER_SIZE];
    uint16_t n = 0;
    // Eight polls, one more than the seven that take a frame, find nothing.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ModbusRead(DEBUG485_PORT, &n, buf), -1);
}

TEST_F(PortSends, Port1SendsByteByByte) {
    const Bytes reply = {0x01, 0x03, 0x02, 0x00, 0x07};
    ModbusSend(BLE_PORT, static_cast<uint16_t>(reply.size()), reply.data());
    // Sent inside the call, so no wait is needed before checking.
    EXPECT_EQ(wires[UART_2].bytes(), with_crc(reply));
}

TEST_F(PortSends, NothingIsSentForEmptyFramesOtherPortsAndBadNumbers) {
    const Bytes reply = {0x01, 0x03, 0x02, 0x00, 0x07};
    // A length of 0 sends nothing.
    ModbusSend(LORA_PORT, 0, reply.data());
    // Port 12 is out of range.
    ModbusSend(12, 5, reply.data());
    // Ports 2 to 5 send nothing either.
    for (uint8_t p : {2, 3, 4, 5}) ModbusSend(p, 5, reply.data());
    ports::wait_us(50000);
    EXPECT_EQ(total_on_wires(), 0u);
    // Each call released its lock: a real send still goes out.
    ModbusSend(LORA_PORT, 5, reply.data());
    ports::wait_us(50000);
    EXPECT_EQ(wires[UART_1].bytes(), with_crc(reply));
}

TEST_F(PortSends, UartAloneSendAddsNoCrc) {
    const Bytes cmd = {0xC1, 0x00, 0x09};
    UartAloneSend(LORA_PORT, 3, cmd.data());
    // Port 0 still sends in the background, hence the wait; port 1 needs none.
    ports::wait_us(50000);
    EXPECT_EQ(wires[UART_1].bytes(), cmd);
    UartAloneSend(BLE_PORT, 3, cmd.data());
    EXPECT_EQ(wires[UART_2].bytes(), cmd);
}

TEST_F(PortSends, SendToOrreryForwardsWithinItsLimits) {
    Bytes frame(300);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    // A null pointer, a zero length and 301 bytes are each refused.
    SendToOrrery(nullptr, 10);
    SendToOrrery(frame.data(), 0);
    Bytes big(301, 0x11);
    SendToOrrery(big.data(), 301);
    ports::wait_us(200000);
    EXPECT_EQ(total_on_wires(), 0u);
    SendToOrrery(frame.data(), 300);
    // GPIO_D 10 is high while the bytes go out and low once they are done.
    EXPECT_TRUE(platform_gpio_read(GPIO_D, 10));
    ports::wait_us(200000);
    EXPECT_EQ(wires[UART_3].bytes(), frame);  // as given, no CRC
    EXPECT_FALSE(platform_gpio_read(GPIO_D, 10));
}

}  // namespace
