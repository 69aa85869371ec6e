// UART channel drivers on the virtual-time lines: direction pins around DMA transmissions,
// the two interrupts that end a transmission, receive paths, and characters at their bit-time.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/board.h"
#include "tests/module_reset.h"
#include "tests/ports_support.h"

namespace {

using ports::Bytes;

// One transition of an observed pin, stamped with the virtual time at which it happened.
struct Edge {
    uint64_t at;
    bool high;
};
// Filled by on_edge for every observed pin; SetUp clears it after bring-up, so edges from bringing
// the lines up are never counted.
std::vector<Edge> g_edges;
void on_edge(void*, bool high) {
    g_edges.push_back({host::now_us(), high});
}

class UartLines : public testing::Test {
  protected:
    void SetUp() override {
        module_reset::ports();
        ports::bring_up_lines();
        ports::bind_ports();
        g_edges.clear();
    }
};

// One parameter set: the UART, the ComPara index its driver fills, the routine that sends that
// many bytes from TxBuf, the direction pin, and the rate that sets the character time.
struct DmaLine {
    const char* name;
    PlatformUart uart;
    uint8_t port;
    void (*send)(uint16_t);
    GpioPort dir_port;
    uint8_t dir_pin;
    uint32_t baud;
};

// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const DmaLine& l, std::ostream* os) {
    *os << l.name;
}

class DmaLines : public UartLines, public testing::WithParamInterface<DmaLine> {};

// The direction pin goes up before the first start bit and down only after the last stop bit;
// whatever the line heard meanwhile (its own echo) is gone.
TEST_P(DmaLines, DirectionPinSpansTheWholeTransmission) {
    const DmaLine& l = GetParam();
    host::observe_pin(l.dir_port, l.dir_pin, on_edge, nullptr);
    ports::Wire wire;
    wire.attach(l.uart);
    const Bytes data = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    std::copy(data.begin(), data.end(), ComPara[l.port].TxBuf);
    const uint64_t t0 = host::now_us();
    l.send(static_cast<uint16_t>(data.size()));
    ports::wait_us(100000);
    ASSERT_EQ(wire.bytes(), data);
    // Exactly one rise and one fall; any extra toggle during the frame fails here.
    ASSERT_EQ(g_edges.size(), 2u);
    EXPECT_TRUE(g_edges[0].high);
    EXPECT_EQ(g_edges[0].at, t0);
    EXPECT_FALSE(g_edges[1].high);
    EXPECT_EQ(g_edges[1].at, wire.seen.back().first);
    const uint64_t ch = host::uart_char_time_us(l.baud);
    // Byte k is complete at t0 + k*ch, so for 8 bytes the first arrives at t0+ch and the last at
    // t0+8*ch, the same instant the pin falls.
    EXPECT_EQ(wire.seen.front().first, t0 + ch);
    EXPECT_EQ(wire.seen.back().first, t0 + data.size() * ch);
    // Nothing the line heard while sending stays in the receive count or keeps the port in its
    // receiving state.
    EXPECT_EQ(ComPara[l.port].RxDataCnt, 0);
    EXPECT_NE(ComPara[l.port].TimerEn, COM_RECEIVING);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DmaLines,
    testing::Values(DmaLine{"Usart3", UART_3, ORRERY_DATA_PORT, USART3_Send, GPIO_D, 10, 19200},
                    DmaLine{"Uart5", UART_5, ENCODER0_PORT, UART5_Send, GPIO_D, 1, 115200},
                    DmaLine{"Usart6", UART_6, ENCODER1_PORT, USART6_Send, GPIO_G, 10, 115200},
                    DmaLine{"Usart1", UART_1, LORA_PORT, DMA2C7Send, GPIO_A, 11, 9600}),
    [](const testing::TestParamInfo<DmaLine>& i) { return std::string(i.param.name); });

TEST_F(UartLines, ReceivedBytesReachTheirOwnPortAtTheirBitTime) {
    struct Rx {
        PlatformUart uart;
        uint8_t port;
        uint32_t baud;
    };
    // Port indices follow ComPara, not UART numbers: UART_7 feeds port 8.
    const Rx lines[] = {{UART_1, 0, 9600},  {UART_2, 1, 115200}, {UART_3, 2, 19200},
                        {UART_4, 3, 19200}, {UART_5, 4, 115200}, {UART_6, 5, 115200},
                        {UART_7, 8, 115200}};
    for (const Rx& r : lines) {
        SCOPED_TRACE(r.port);
        // The third byte is the port number, so each port's buffer content differs from the
        // others.
        const Bytes b = {0x10, 0x20, r.port};
        const uint64_t t0 = host::now_us();
        host::uart_peer_send(r.uart, b.data(), 3, r.baud);
        // After two character times only two of the three bytes are complete; the third lands
        // exactly at 3*ch.
        ports::wait_us(2 * host::uart_char_time_us(r.baud));
        EXPECT_EQ(ComPara[r.port].RxDataCnt, 2);
        ports::wait_us(host::uart_char_time_us(r.baud));
        EXPECT_EQ(host::now_us() - t0, 3 * host::uart_char_time_us(r.baud));
        EXPECT_EQ(ComPara[r.port].RxDataCnt, 3);
        EXPECT_EQ(Bytes(ComPara[r.port].RxBuf, ComPara[r.port].RxBuf + 3), b);
    }
}

// UART_7 receives at 115200 in the table above, so two bytes sent at 9600 give two framing errors
// and nothing reaches port 8.
TEST_F(UartLines, BytesAtTheWrongRateAreFramingErrors) {
    const Bytes b = {0x01, 0x02};
    host::uart_peer_send(UART_7, b.data(), 2, 9600);
    ports::wait_us(5000);
    EXPECT_EQ(ComPara[8].RxDataCnt, 0);
    EXPECT_EQ(host::uart_counters(UART_7).framing_errors, 2u);
}

// A UART4 interrupt with no byte pending must not end USART3's transmission: the D10 direction pin
// stays high mid-frame, and the pin falls only once all six bytes are out.
TEST_F(UartLines, AnInterruptOfUart4WithoutAByteLeavesUsart3Sending) {
    ports::Wire wire;
    wire.attach(UART_3);
    const Bytes data = {1, 2, 3, 4, 5, 6};
    std::copy(data.begin(), data.end(), ComPara[2].TxBuf);
    USART3_Send(6);
    ports::wait_us(1000);
    UART4_IRQHandler();
    EXPECT_TRUE(platform_gpio_read(GPIO_D, 10));
    ports::wait_us(10000);
    EXPECT_EQ(wire.bytes(), data);
    EXPECT_FALSE(platform_gpio_read(GPIO_D, 10));
}

TEST_F(UartLines, DmaCompletesOneCharacterBeforeTheLine) {
    // The stream has handed over its last byte while that byte is still being shifted out.
    const Bytes data = {9, 8, 7};
    std::copy(data.begin(), data.end(), ComPara[4].TxBuf);
    UART5_Send(3);
    const uint64_t ch = host::uart_char_time_us(115200);
    // At 2*ch+1 the DMA has finished and enabled the transmit-complete interrupt, but the third
    // byte still needs until 3*ch, so the pin stays up one more character.
    ports::wait_us(2 * ch + 1);
    EXPECT_TRUE(platform_uart_tc_irq_enabled(UART_5));  // the DMA interrupt has run
    EXPECT_TRUE(platform_gpio_read(GPIO_D, 1));         // the line has not turned yet
    ports::wait_us(ch);
    EXPECT_FALSE(platform_gpio_read(GPIO_D, 1));
}

// The sender blocks: when it returns, all seven bytes are already on the wire, and at least seven
// character times at 115200 have passed.
TEST_F(UartLines, BluetoothByteSenderWaitsForEachCharacter) {
    ports::Wire wire;
    wire.attach(UART_2);
    const uint64_t t0 = host::now_us();
    BT_UART2_SendBuffer(reinterpret_cast<const uint8_t*>("AT+EXIT"), 7);
    EXPECT_EQ(wire.bytes(), (Bytes{'A', 'T', '+', 'E', 'X', 'I', 'T'}));
    // It returns after the last character is complete, within a poll.
    EXPECT_LE(host::now_us() - wire.seen.back().first, 1u);
    EXPECT_GE(host::now_us() - t0, 7 * host::uart_char_time_us(115200));
}

}  // namespace
