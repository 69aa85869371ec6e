// The eight UARTs and their transmit DMA streams.
//
// The emulator build has UARTs but no DMA controller. There a transmit "DMA" is carried out by
// interrupts instead: enabling the stream pends the UART's interrupt, whose entry hands one
// byte to the data register each time and pends itself again until the count is done; then
// the stream's transfer-complete flag (kept here) rises and the stream's interrupt is pended,
// so that the firmware sees the same two interrupts, in the same order, as on the board.
#include <cstdint>

#include "platform.h"
#include "platform_uart.h"
#include "stm32f4/board.h"
#include "stm32f4/regs.h"

void board_pin_alternate(GpioPort port, uint8_t pin, uint8_t af);

namespace {

struct Pin {
    GpioPort port;
    uint8_t pin;
};

struct UartInfo {
    uint32_t base;
    bool apb2;
    uint8_t enable_bit;  // in APB1ENR or APB2ENR
    int irq;
    Pin tx, rx;
    uint8_t af;
    uint32_t dma;  // controller base
    int stream;
    uint32_t channel;
};

constexpr UartInfo kUarts[PLATFORM_UART_COUNT] = {
    {0x40011000, true, 4, reg::IRQ_USART1, {GPIO_A, 9}, {GPIO_A, 10}, 7, reg::DMA2, 7, 4},
    {0x40004400, false, 17, reg::IRQ_USART2, {GPIO_D, 5}, {GPIO_D, 6}, 7, reg::DMA1, 6, 4},
    {0x40004800, false, 18, reg::IRQ_USART3, {GPIO_D, 8}, {GPIO_D, 9}, 7, reg::DMA1, 3, 4},
    {0x40004C00, false, 19, reg::IRQ_UART4, {GPIO_C, 10}, {GPIO_C, 11}, 8, reg::DMA1, 4, 4},
    {0x40005000, false, 20, reg::IRQ_UART5, {GPIO_C, 12}, {GPIO_D, 2}, 8, reg::DMA1, 7, 4},
    {0x40011400, true, 5, reg::IRQ_USART6, {GPIO_G, 14}, {GPIO_G, 9}, 8, reg::DMA2, 6, 5},
    {0x40007800, false, 30, reg::IRQ_UART7, {GPIO_F, 7}, {GPIO_F, 6}, 8, reg::DMA1, 1, 5},
    {0x40007C00, false, 31, reg::IRQ_UART8, {GPIO_E, 1}, {GPIO_E, 0}, 8, reg::DMA1, 0, 5},
};

struct UartState {
    void (*irq)();
    void (*dma_irq)();
    // The emulator's stand-in for the stream.
    const volatile uint8_t* memory;
    uint16_t count;
    uint16_t sent;
    bool enabled;
    bool complete;
};
UartState g_state[PLATFORM_UART_COUNT];

// The emulator's machine has a UART at UART7's address (interrupt 82, as on the board) but
// none at UART8's: there every access would be a bus fault, so UART8 stays silent (nothing
// received, every byte taken at once and dropped).
bool absent(PlatformUart u) {
    return BOARD_EMULATOR && u == UART_8;
}
uint32_t g_absent_register = 0;

uint32_t uart_reg(PlatformUart u, uint32_t offset) {
    if (absent(u)) {
        // Reads: transmitter empty and idle, nothing received, nothing enabled.
        g_absent_register = offset == reg::USART_SR ? reg::USART_SR_TXE | reg::USART_SR_TC : 0u;
        return reinterpret_cast<uint32_t>(&g_absent_register);
    }
    return kUarts[u].base + offset;
}
uint32_t stream_reg(PlatformUart u, uint32_t offset) {
    return reg::dma_stream(kUarts[u].dma, kUarts[u].stream) + offset;
}
int stream_irq(PlatformUart u) {
    return reg::dma_irq(kUarts[u].dma == reg::DMA1 ? 1 : 2, kUarts[u].stream);
}
uint32_t flag_clear_reg(PlatformUart u) {
    return kUarts[u].dma + (kUarts[u].stream < 4 ? reg::DMA_LIFCR : reg::DMA_HIFCR);
}
uint32_t flag_status_reg(PlatformUart u) {
    return kUarts[u].dma + (kUarts[u].stream < 4 ? reg::DMA_LISR : reg::DMA_HISR);
}

void count_tx(PlatformUart u) {
    ++board_stats.uart_tx_bytes[u];
    board_stats.last_tx_systick[u] = board_stats.systick_irqs;
    board_stats.last_tx_us[u] = board_time_us();
    if (board_stats.first_tx_systick[u] == 0)
        board_stats.first_tx_systick[u] = board_stats.systick_irqs;
}

template <int N>
void uart_entry() {
    constexpr auto u = static_cast<PlatformUart>(N);
    UartState& s = g_state[u];
    if (BOARD_EMULATOR && s.enabled && !s.complete &&
        (reg::at(uart_reg(u, reg::USART_CR3)) & reg::USART_CR3_DMAT)) {
        if (reg::at(uart_reg(u, reg::USART_SR)) & reg::USART_SR_TXE) {
            reg::at(uart_reg(u, reg::USART_DR)) = s.memory[s.sent++];
            count_tx(u);
        }
        if (s.sent >= s.count) {
            s.complete = true;
            board_nvic_set_pending(stream_irq(u));
        } else {
            board_nvic_set_pending(kUarts[u].irq);
        }
    }
    if (s.irq) s.irq();
}

template <int N>
void dma_entry() {
    if (g_state[N].dma_irq) g_state[N].dma_irq();
}

constexpr BoardHandler kUartEntries[PLATFORM_UART_COUNT] = {
    uart_entry<0>, uart_entry<1>, uart_entry<2>, uart_entry<3>,
    uart_entry<4>, uart_entry<5>, uart_entry<6>, uart_entry<7>,
};
constexpr BoardHandler kDmaEntries[PLATFORM_UART_COUNT] = {
    dma_entry<0>, dma_entry<1>, dma_entry<2>, dma_entry<3>,
    dma_entry<4>, dma_entry<5>, dma_entry<6>, dma_entry<7>,
};

void cr1_bit(PlatformUart u, uint32_t bit, bool on) {
    const uint32_t r = uart_reg(u, reg::USART_CR1);
    reg::at(r) = on ? reg::at(r) | bit : reg::at(r) & ~bit;
}

}  // namespace

void platform_uart_init(PlatformUart uart, uint32_t baud, uint8_t preempt, uint8_t sub,
                        void (*irq)()) {
    const UartInfo& info = kUarts[uart];
    reg::at(info.apb2 ? reg::RCC_APB2ENR : reg::RCC_APB1ENR) |= 1u << info.enable_bit;
    board_pin_alternate(info.tx.port, info.tx.pin, info.af);
    board_pin_alternate(info.rx.port, info.rx.pin, info.af);
    // The rate from the bus clock that runs: 42 or 84 MHz through the PLL, 16 MHz without it.
    const uint32_t pclk = info.apb2 ? board_clocks.pclk2 : board_clocks.pclk1;
    reg::at(uart_reg(uart, reg::USART_CR1)) = 0;
    reg::at(uart_reg(uart, reg::USART_BRR)) = board_uart_brr(pclk, baud);
    reg::at(uart_reg(uart, reg::USART_CR2)) = 0;  // one stop bit
    reg::at(uart_reg(uart, reg::USART_CR3)) = 0;  // no flow control
    reg::at(uart_reg(uart, reg::USART_CR1)) =
        reg::USART_CR1_UE | reg::USART_CR1_TE | reg::USART_CR1_RE;
    g_state[uart] = UartState{};
    g_state[uart].irq = irq;
    board_set_irq_handler(info.irq, kUartEntries[uart]);
    board_nvic_enable(info.irq, preempt, sub);
}

bool platform_uart_rx_ready(PlatformUart uart) {
    return reg::at(uart_reg(uart, reg::USART_SR)) & reg::USART_SR_RXNE;
}
bool platform_uart_tx_empty(PlatformUart uart) {
    return reg::at(uart_reg(uart, reg::USART_SR)) & reg::USART_SR_TXE;
}
bool platform_uart_tx_complete(PlatformUart uart) {
    return reg::at(uart_reg(uart, reg::USART_SR)) & reg::USART_SR_TC;
}
void platform_uart_clear_tx_complete(PlatformUart uart) {
    // The status bits clear on writing 0; writing 1 leaves them.
    reg::at(uart_reg(uart, reg::USART_SR)) = ~reg::USART_SR_TC;
}

uint8_t platform_uart_read(PlatformUart uart) {
    ++board_stats.uart_rx_bytes[uart];
    return static_cast<uint8_t>(reg::at(uart_reg(uart, reg::USART_DR)) & 0xFFu);
}

void platform_uart_write(PlatformUart uart, uint8_t byte) {
    count_tx(uart);
    reg::at(uart_reg(uart, reg::USART_DR)) = byte;
}

void platform_uart_rx_irq_enable(PlatformUart uart, bool on) {
    cr1_bit(uart, reg::USART_CR1_RXNEIE, on);
}

void platform_uart_tc_irq_enable(PlatformUart uart, bool on) {
    cr1_bit(uart, reg::USART_CR1_TCIE, on);
    // The emulator's UART sends at once and raises no interrupt for a completed
    // transmission: the interrupt the board would take is pended here.
    if (BOARD_EMULATOR && on && platform_uart_tx_complete(uart))
        board_nvic_set_pending(kUarts[uart].irq);
}

bool platform_uart_tc_irq_enabled(PlatformUart uart) {
    return reg::at(uart_reg(uart, reg::USART_CR1)) & reg::USART_CR1_TCIE;
}

void platform_uart_dma_request_enable(PlatformUart uart, bool on) {
    const uint32_t r = uart_reg(uart, reg::USART_CR3);
    reg::at(r) = on ? reg::at(r) | reg::USART_CR3_DMAT : reg::at(r) & ~reg::USART_CR3_DMAT;
}

void platform_uart_dma_init(PlatformUart uart, const volatile uint8_t* memory, uint8_t preempt,
                            uint8_t sub, void (*irq)()) {
    const UartInfo& info = kUarts[uart];
    reg::at(reg::RCC_AHB1ENR) |=
        info.dma == reg::DMA1 ? reg::RCC_AHB1ENR_DMA1 : reg::RCC_AHB1ENR_DMA2;
    reg::at(stream_reg(uart, reg::DMA_SxCR)) = 0;
    board_wait_bits(stream_reg(uart, reg::DMA_SxCR), reg::DMA_SxCR_EN, 0, 0xEFFF);
    reg::at(stream_reg(uart, reg::DMA_SxPAR)) = uart_reg(uart, reg::USART_DR);
    reg::at(stream_reg(uart, reg::DMA_SxM0AR)) = reinterpret_cast<uint32_t>(memory);
    reg::at(stream_reg(uart, reg::DMA_SxNDTR)) = 0;
    reg::at(stream_reg(uart, reg::DMA_SxFCR)) = 0;  // direct mode, no FIFO
    reg::at(stream_reg(uart, reg::DMA_SxCR)) = (info.channel << reg::DMA_SxCR_CHSEL_SHIFT) |
                                               reg::DMA_SxCR_PL_HIGH | reg::DMA_SxCR_MINC |
                                               reg::DMA_SxCR_DIR_M2P | reg::DMA_SxCR_TCIE;
    platform_uart_dma_clear_flags(uart);
    UartState& s = g_state[uart];
    s.memory = memory;
    s.dma_irq = irq;
    board_set_irq_handler(stream_irq(uart), kDmaEntries[uart]);
    board_nvic_enable(stream_irq(uart), preempt, sub);
}

void platform_uart_dma_enable(PlatformUart uart, bool on) {
    UartState& s = g_state[uart];
    if (BOARD_EMULATOR) {
        s.enabled = on;
        if (on) {
            s.sent = 0;
            s.complete = s.count == 0;
            board_nvic_set_pending(s.complete ? stream_irq(uart) : kUarts[uart].irq);
        }
        return;
    }
    const uint32_t r = stream_reg(uart, reg::DMA_SxCR);
    reg::at(r) = on ? reg::at(r) | reg::DMA_SxCR_EN : reg::at(r) & ~reg::DMA_SxCR_EN;
}

bool platform_uart_dma_enabled(PlatformUart uart) {
    if (BOARD_EMULATOR) return g_state[uart].enabled;
    return reg::at(stream_reg(uart, reg::DMA_SxCR)) & reg::DMA_SxCR_EN;
}

void platform_uart_dma_set_count(PlatformUart uart, uint16_t count) {
    g_state[uart].count = count;
    reg::at(stream_reg(uart, reg::DMA_SxNDTR)) = count;
}

bool platform_uart_dma_transfer_complete(PlatformUart uart) {
    if (BOARD_EMULATOR) return g_state[uart].complete && g_state[uart].enabled;
    const int shift = reg::dma_flag_shift(kUarts[uart].stream);
    return (reg::at(flag_status_reg(uart)) >> shift) & reg::DMA_FLAG_TC;
}

void platform_uart_dma_clear_flags(PlatformUart uart) {
    if (BOARD_EMULATOR) g_state[uart].complete = false;
    reg::at(flag_clear_reg(uart)) = reg::DMA_FLAGS_ALL << reg::dma_flag_shift(kUarts[uart].stream);
}
