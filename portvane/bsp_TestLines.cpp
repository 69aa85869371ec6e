// The test lines: 115200 bit/s, 8N1, transmit by DMA with the RS-485 driver switched on for
// exactly the byte. The board's set-up code is not consistent about some of the lines' pins
// and streams; this driver takes the board's real wiring: USART3 on PD8/PD9 with its driver
// switch on PD10, UART4 on PC10/PC11 with PD0, and USART6 transmitting through DMA2 stream 6
// (stream 1 is its receive stream).
#include "bsp_TestLines.h"

#include "platform.h"
#include "platform_uart.h"

uint8_t UART5_buf[TEST_LINE_BUF_SIZE], USART6_buf[TEST_LINE_BUF_SIZE],
    USART3_buf[TEST_LINE_BUF_SIZE], UART4_buf[TEST_LINE_BUF_SIZE], UART8_buf[TEST_LINE_BUF_SIZE];
volatile uint8_t test_uart5 = 0, test_USART6 = 0, test_USART3 = 0, test_UART4 = 0, test_uart8 = 0;

namespace {

constexpr uint32_t kBaud = 115200;
// Bounded wait for the last stop bit: polls of 10 us, far longer than a 100-byte buffer takes.
constexpr uint32_t kCompletePolls = 10000;

struct TestLine {
    PlatformUart uart;
    GpioPort dir_port;
    uint8_t dir_pin;
    uint8_t* tx;
    volatile uint8_t* store;
    uint8_t dma_preempt;  // USART1 high, UART7 medium, the test lines low
};

const TestLine kUart5{UART_5, GPIO_D, 1, UART5_buf, &test_uart5, 3};
const TestLine kUsart6{UART_6, GPIO_G, 10, USART6_buf, &test_USART6, 3};
const TestLine kUart8{UART_8, GPIO_B, 9, UART8_buf, &test_uart8, 3};
const TestLine kUsart3{UART_3, GPIO_D, 10, USART3_buf, &test_USART3, 3};
const TestLine kUart4{UART_4, GPIO_D, 0, UART4_buf, &test_UART4, 3};

void line_irq(const TestLine& l) {
    if (platform_uart_rx_ready(l.uart)) *l.store = platform_uart_read(l.uart);
}

void line_dma_irq(const TestLine& l) {
    if (!platform_uart_dma_transfer_complete(l.uart)) return;
    platform_uart_dma_clear_flags(l.uart);
    platform_uart_dma_enable(l.uart, false);
    platform_uart_rx_irq_enable(l.uart, true);
}

void USART3_IRQHandler() {
    line_irq(kUsart3);
}
void UART4_IRQHandler() {
    line_irq(kUart4);
}
void UART5_IRQHandler() {
    line_irq(kUart5);
}
void USART6_IRQHandler() {
    line_irq(kUsart6);
}
void UART8_IRQHandler() {
    line_irq(kUart8);
}
void DMA1_Stream3_IRQHandler() {
    line_dma_irq(kUsart3);
}
void DMA1_Stream4_IRQHandler() {
    line_dma_irq(kUart4);
}
void DMA1_Stream7_IRQHandler() {
    line_dma_irq(kUart5);
}
void DMA2_Stream6_IRQHandler() {
    line_dma_irq(kUsart6);
}
void DMA1_Stream0_IRQHandler() {
    line_dma_irq(kUart8);
}

void setup(const TestLine& l, void (*irq)(), void (*dma_irq)()) {
    platform_gpio_clock_enable(l.dir_port);
    platform_gpio_config_output(l.dir_port, l.dir_pin);
    platform_gpio_write(l.dir_port, l.dir_pin, false);
    platform_uart_init(l.uart, kBaud, 1, 1, irq);
    platform_uart_rx_irq_enable(l.uart, true);
    platform_uart_dma_enable(l.uart, false);
    platform_uart_dma_init(l.uart, l.tx, l.dma_preempt, 0, dma_irq);
    platform_uart_dma_clear_flags(l.uart);
    platform_uart_dma_request_enable(l.uart, true);
}

void send(const TestLine& l, uint16_t data_size) {
    if (data_size == 0) return;  // no transfer would ever complete
    if (data_size > TEST_LINE_BUF_SIZE) data_size = TEST_LINE_BUF_SIZE;
    platform_gpio_write(l.dir_port, l.dir_pin, true);
    platform_uart_rx_irq_enable(l.uart, false);
    platform_uart_dma_enable(l.uart, false);
    platform_uart_dma_clear_flags(l.uart);
    platform_uart_clear_tx_complete(l.uart);
    platform_uart_dma_set_count(l.uart, data_size);
    platform_uart_dma_enable(l.uart, true);
    for (uint32_t polls = 0; !platform_uart_tx_complete(l.uart) && polls < kCompletePolls; ++polls)
        platform_busy_wait_us(10);
    platform_gpio_write(l.dir_port, l.dir_pin, false);
}

void echo(const TestLine& l, void (*sender)(uint16_t)) {
    l.tx[0] = *l.store;
    sender(1);
    OSTimeDly(TEST_LINE_PAUSE_TICKS);
}

}  // namespace

void UART3_ORRCOM_RS485_Init(void) {
    setup(kUsart3, USART3_IRQHandler, DMA1_Stream3_IRQHandler);
}
void UART4_ORRDEBUG_RS485_Init(void) {
    setup(kUart4, UART4_IRQHandler, DMA1_Stream4_IRQHandler);
}
void UART5_ECODE1_RS485_Init(void) {
    setup(kUart5, UART5_IRQHandler, DMA1_Stream7_IRQHandler);
}
void UART6_ECODE2_RS485_Init(void) {
    setup(kUsart6, USART6_IRQHandler, DMA2_Stream6_IRQHandler);
}
void UART8_RS485_Init(void) {
    setup(kUart8, UART8_IRQHandler, DMA1_Stream0_IRQHandler);
}

void UART8_Send(uint16_t data_size) {
    send(kUart8, data_size);
}
void UART5_Send(uint16_t data_size) {
    send(kUart5, data_size);
}
void USART6_Send(uint16_t data_size) {
    send(kUsart6, data_size);
}
void USART3_Send(uint16_t data_size) {
    send(kUsart3, data_size);
}
void UART4_Send(uint16_t data_size) {
    send(kUart4, data_size);
}

void EchoTestLines(void) {
    echo(kUart8, UART8_Send);
    echo(kUart5, UART5_Send);
    echo(kUsart6, USART6_Send);
    echo(kUsart3, USART3_Send);
    echo(kUart4, UART4_Send);
}
