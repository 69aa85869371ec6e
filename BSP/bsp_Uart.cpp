// Channel drivers of the DMA-fed RS-485 lines. A transmission ends in two interrupts: the DMA
// stream's, when it has handed its last byte to the UART, and the UART's, when that byte's
// stop bit has left the line; only the second one may turn the line around to receive.
#include "bsp_Uart.h"

#include "ModbusFrameHAL.h"
#include "platform.h"

namespace {

struct Line {
    PlatformUart uart;
    uint8_t port;  // ComPara index
    GpioPort dir_port;
    uint8_t dir_pin;
    void (*rcv)(uint8_t);
    void (*send_end)(void);
};

// Pattern A lines and the receive-only lines share one interrupt routine.
const Line kUsart3{UART_3, ORRERY_DATA_PORT,         GPIO_D,
                   10,     RS485_OrreryData_RcvByte, RS485_OrreryData_SendEnd};
const Line kUart4{UART_4, ORRERY_DEBUG_PORT,         GPIO_D,
                  0,      RS485_OrreryDebug_RcvByte, RS485_OrreryDebug_SendEnd};
const Line kUart5{UART_5, ENCODER0_PORT, GPIO_D, 1, RS485_ENCODER0_RcvByte, RS485_ENCODER0_SendEnd};
const Line kUsart6{UART_6, ENCODER1_PORT,          GPIO_G,
                   10,     RS485_ENCODER1_RcvByte, RS485_ENCODER1_SendEnd};
const Line kUart8{UART_8, RESERVE0_PORT, GPIO_B, 9, RS485_RESERVE0_RcvByte, RS485_RESERVE0_SendEnd};

void setup_line(const Line& l, uint32_t baud, uint8_t pre, uint8_t sub, void (*irq)()) {
    platform_gpio_clock_enable(l.dir_port);
    platform_gpio_config_output(l.dir_port, l.dir_pin);
    platform_gpio_write(l.dir_port, l.dir_pin, false);
    platform_uart_init(l.uart, baud, pre, sub, irq);
    platform_uart_rx_irq_enable(l.uart, true);
}

void irq_pattern_a(const Line& l) {
    if (platform_uart_rx_ready(l.uart)) {
        l.rcv(platform_uart_read(l.uart));
    } else if (platform_uart_tx_complete(l.uart) && platform_uart_tc_irq_enabled(l.uart)) {
        platform_uart_clear_tx_complete(l.uart);
        platform_uart_tc_irq_enable(l.uart, false);
        l.send_end();
        platform_gpio_write(l.dir_port, l.dir_pin, false);
        platform_uart_rx_irq_enable(l.uart, true);
    }
}

void dma_irq(PlatformUart uart) {
    if (!platform_uart_dma_transfer_complete(uart)) return;
    platform_uart_dma_clear_flags(uart);
    platform_uart_dma_enable(uart, false);
    platform_uart_dma_request_enable(uart, false);
    platform_uart_tc_irq_enable(uart, true);
}

void send_pattern_a(const Line& l, uint16_t data_size) {
    if (data_size == 0) return;  // no transfer would ever complete
    ComPara[l.port].TxDataCnt = data_size;
    platform_gpio_write(l.dir_port, l.dir_pin, true);
    platform_uart_rx_irq_enable(l.uart, false);
    platform_uart_dma_enable(l.uart, false);
    platform_uart_dma_clear_flags(l.uart);
    platform_uart_dma_set_count(l.uart, data_size);
    platform_uart_dma_request_enable(l.uart, true);
    platform_uart_dma_enable(l.uart, true);
}

}  // namespace

void Uart_DMATx_Config(PlatformUart uart, const volatile uint8_t* mem_addr, uint16_t mem_size,
                       uint8_t preempt, uint8_t sub, void (*irq)()) {
    platform_uart_dma_enable(uart, false);
    for (uint32_t polls = 0; platform_uart_dma_enabled(uart) && polls < 0xEFFF; ++polls) {
    }
    platform_uart_dma_init(uart, mem_addr, preempt, sub, irq);
    platform_uart_dma_set_count(uart, mem_size);
    platform_uart_dma_request_enable(uart, true);
    platform_uart_dma_clear_flags(uart);
    platform_uart_dma_enable(uart, true);
}

// USART3, DMA1 stream 3 channel 4.
void UART3_ORRCOM_RS485_Init(void) {
    setup_line(kUsart3, 19200, 1, 1, USART3_IRQHandler);
    Uart_DMATx_Config(UART_3, ComPara[ORRERY_DATA_PORT].TxBuf, 0, 2, 2, DMA1_Stream3_IRQHandler);
}

// UART4, DMA1 stream 4 channel 4 (prepared, never started).
void UART4_ORRDEBUG_RS485_Init(void) {
    setup_line(kUart4, 19200, 2, 1, UART4_IRQHandler);
    Uart_DMATx_Config(UART_4, ComPara[ORRERY_DEBUG_PORT].TxBuf, 0, 2, 3, DMA1_Stream4_IRQHandler);
}

// UART5, DMA1 stream 7 channel 4; the direction pin has a pull-down.
void UART5_Init(void) {
    setup_line(kUart5, 115200, 2, 4 & 3, UART5_IRQHandler);
    Uart_DMATx_Config(UART_5, ComPara[ENCODER0_PORT].TxBuf, 0, 2, 4 & 3, DMA1_Stream7_IRQHandler);
}

// USART6, DMA2 stream 6 channel 5.
void UART6_Init(void) {
    setup_line(kUsart6, 115200, 1, 5 & 3, USART6_IRQHandler);
    Uart_DMATx_Config(UART_6, ComPara[ENCODER1_PORT].TxBuf, 0, 2, 5 & 3, DMA2_Stream6_IRQHandler);
}

// UART8, DMA1 stream 0 channel 5 (prepared, never started).
void UART8_RS485_Init(void) {
    setup_line(kUart8, 115200, 1, 1, UART8_IRQHandler);
    Uart_DMATx_Config(UART_8, ComPara[RESERVE0_PORT].TxBuf, 0, 2, 7 & 3, DMA1_Stream0_IRQHandler);
}

void USART3_Send(uint16_t data_size) {
    send_pattern_a(kUsart3, data_size);
}
void UART5_Send(uint16_t data_size) {
    send_pattern_a(kUart5, data_size);
}

// Pattern B keeps the receiver on: the echo of the line lands in the port's buffer and the
// end-of-send handler drops it.
void USART6_Send(uint16_t data_size) {
    if (data_size == 0) return;  // no transfer would ever complete
    ComPara[ENCODER1_PORT].TxDataCnt = data_size;
    platform_gpio_write(kUsart6.dir_port, kUsart6.dir_pin, true);
    platform_uart_dma_enable(UART_6, false);
    for (uint32_t polls = 0; platform_uart_dma_enabled(UART_6) && polls < 0xEFFF; ++polls) {
    }
    platform_uart_dma_set_count(UART_6, data_size);
    platform_uart_dma_clear_flags(UART_6);
    platform_uart_dma_request_enable(UART_6, true);
    platform_uart_dma_enable(UART_6, true);
}

void USART3_RS485_SetTxMode(void) {
    platform_gpio_write(GPIO_D, 10, true);
}
void USART3_RS485_SetRxMode(void) {
    platform_gpio_write(GPIO_D, 10, false);
}
void UART4_RS485_SetRxMode(void) {
    platform_gpio_write(GPIO_D, 0, false);
}
void UART5_RS485_SetTxMode(void) {
    platform_gpio_write(GPIO_D, 1, true);
}
void UART5_RS485_SetRxMode(void) {
    platform_gpio_write(GPIO_D, 1, false);
}
void USART6_RS485_SetTxMode(void) {
    platform_gpio_write(GPIO_G, 10, true);
}
void USART6_RS485_SetRxMode(void) {
    platform_gpio_write(GPIO_G, 10, false);
}
void UART8_RS485_SetRxMode(void) {
    platform_gpio_write(GPIO_B, 9, false);
}

void USART3_IRQHandler(void) {
    irq_pattern_a(kUsart3);
}
void UART4_IRQHandler(void) {
    irq_pattern_a(kUart4);
}
void UART5_IRQHandler(void) {
    irq_pattern_a(kUart5);
}
void UART8_IRQHandler(void) {
    irq_pattern_a(kUart8);
}

void USART6_IRQHandler(void) {
    if (platform_uart_tx_complete(UART_6) && platform_uart_tc_irq_enabled(UART_6)) {
        platform_uart_clear_tx_complete(UART_6);
        RS485_ENCODER1_SendEnd();
        USART6_RS485_SetRxMode();
        platform_uart_tc_irq_enable(UART_6, false);
        platform_uart_rx_irq_enable(UART_6, true);
    }
    if (platform_uart_rx_ready(UART_6)) RS485_ENCODER1_RcvByte(platform_uart_read(UART_6));
}

void DMA1_Stream3_IRQHandler(void) {
    dma_irq(UART_3);
}
void DMA1_Stream4_IRQHandler(void) {
    dma_irq(UART_4);
}
void DMA1_Stream7_IRQHandler(void) {
    dma_irq(UART_5);
}
void DMA2_Stream6_IRQHandler(void) {
    dma_irq(UART_6);
}
void DMA1_Stream0_IRQHandler(void) {
    dma_irq(UART_8);
}
