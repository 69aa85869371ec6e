// The eight UARTs and their transmit DMA streams on the virtual-time machine. Each character
// takes its ten bit-times on the line: the transmitter moves a byte from the data register
// into its shift register, the stop bit leaves one character time later, and only then is the
// transmission complete. A DMA stream refills the data register whenever it is empty until its
// count runs out. Received bytes come from the peer's queue at the peer's rate.
#include <cstring>

#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/host/uart.h"
#include "platform/platform_uart.h"

namespace {

constexpr uint32_t kQueueSize = 8192;
constexpr int kMaxTaps = 4;

struct Dma {
    const volatile uint8_t* memory = nullptr;
    uint16_t count = 0;
    uint16_t index = 0;
    bool enabled = false;
    bool tc_flag = false;
    int irq_line = -1;
};

struct Uart {
    PlatformUart id{};
    uint32_t baud = 0;
    int irq_line = -1;
    bool rx_irq = false;
    bool tc_irq = false;
    bool dma_request = false;
    // receiver
    uint8_t rdr = 0;
    bool rxne = false;
    // transmitter
    uint8_t tdr = 0;
    bool tdr_full = false;
    bool shifting = false;
    uint8_t shift = 0;
    bool tc = true;  // idle line after reset
    Dma dma;
    // the line
    host::LineSink sink = nullptr;
    void* sink_ctx = nullptr;
    bool rs485 = false;
    GpioPort dir_port = GPIO_A;
    uint8_t dir_pin = 0;
    // the peer's bytes on their way in
    uint8_t queue[kQueueSize] = {};
    uint32_t queue_baud[kQueueSize] = {};
    uint32_t head = 0, len = 0;
    bool arrival_scheduled = false;
    host::UartCounters counters{};
    struct Tap {
        host::LineTap fn;
        void* ctx;
    } taps[kMaxTaps] = {};
    int tap_count = 0;
};

Uart g_uart[PLATFORM_UART_COUNT];
bool g_wired = false;
void (*g_firmware_irq[PLATFORM_UART_COUNT])() = {};

// A fresh process: idle lines, nothing on the other end, no counts. The interrupt lines stay
// registered with the machine.
void on_power_off() {
    for (Uart& u : g_uart) {
        const int irq_line = u.irq_line, dma_irq_line = u.dma.irq_line;
        u = Uart{};
        u.irq_line = irq_line;
        u.dma.irq_line = dma_irq_line;
    }
    g_wired = false;
    for (auto& irq : g_firmware_irq) irq = nullptr;
}
[[maybe_unused]] const bool registered_power_off = (host::on_power_off(on_power_off), true);

// A boot starts every line dead: nothing on its way in or out, the UART and its DMA stream as
// after reset. A board run in-process that ended with a peer's byte still on the line would
// otherwise leave its arrival pending forever, and the next run would never hear that peer.
// What the world wired (sink, transceiver, taps) and the counters are kept.
void on_boot() {
    for (Uart& u : g_uart) {
        u.baud = 0;
        u.rx_irq = u.tc_irq = u.dma_request = false;
        u.rxne = false;
        u.tdr_full = false;
        u.shifting = false;
        u.tc = true;
        const int dma_line = u.dma.irq_line;
        u.dma = Dma{};
        u.dma.irq_line = dma_line;
        u.head = u.len = 0;
        u.arrival_scheduled = false;
    }
}
[[maybe_unused]] const bool registered = (host::on_every_boot(on_boot), true);

void tap(const Uart& u, host::TapDirection dir, uint8_t byte) {
    for (int i = 0; i < u.tap_count; ++i) u.taps[i].fn(u.taps[i].ctx, dir, byte);
}

bool irq_condition(const Uart& u) {
    return (u.rxne && u.rx_irq) || (u.tc && u.tc_irq);
}

// The UART's interrupt line is a level: while an enabled condition holds after the handler
// has run, it runs again. A handler that changed nothing would spin forever on the chip; here
// the line is let go instead.
template <int N>
void uart_irq() {
    Uart& u = g_uart[N];
    const bool rxne = u.rxne, tc = u.tc;
    if (g_firmware_irq[N]) g_firmware_irq[N]();
    if (irq_condition(u) && (u.rxne != rxne || u.tc != tc)) host::raise_irq(u.irq_line);
}

constexpr void (*kUartIrq[PLATFORM_UART_COUNT])() = {uart_irq<0>, uart_irq<1>, uart_irq<2>,
                                                     uart_irq<3>, uart_irq<4>, uart_irq<5>,
                                                     uart_irq<6>, uart_irq<7>};

void init_ids() {
    if (g_wired) return;
    g_wired = true;
    for (int i = 0; i < PLATFORM_UART_COUNT; ++i) g_uart[i].id = static_cast<PlatformUart>(i);
}

Uart& uart(PlatformUart id) {
    init_ids();
    return g_uart[id < PLATFORM_UART_COUNT ? id : 0];
}

void raise_uart_irq(Uart& u) {
    if (u.irq_line >= 0) host::raise_irq(u.irq_line);
}

void receive(Uart& u, uint8_t byte) {
    if (u.rxne) {
        ++u.counters.overruns;
        return;
    }
    u.rdr = byte;
    u.rxne = true;
    ++u.counters.received;
    if (u.rx_irq) raise_uart_irq(u);
}

void shift_done(void* ctx);

bool driving(const Uart& u) {
    return !u.rs485 || platform_gpio_read(u.dir_port, u.dir_pin);
}

// The transceiver's receiver hears the bus too. It takes the byte in the middle of the stop
// bit, half a bit before the transmitter reports the character complete.
void echo_done(void* ctx) {
    Uart& u = *static_cast<Uart*>(ctx);
    if (driving(u)) receive(u, u.shift);
}

void start_shift(Uart& u, uint8_t byte) {
    const uint32_t baud = u.baud ? u.baud : 9600;
    const uint64_t ch = host::uart_char_time_us(baud);
    u.shift = byte;
    u.shifting = true;
    u.tc = false;
    if (u.rs485)
        host::schedule_event(host::now_us() + ch - (500000u + baud - 1) / baud, echo_done, &u);
    host::schedule_event(host::now_us() + ch, shift_done, &u);
}

// The DMA stream hands the next byte to an empty data register.
void dma_service(Uart& u) {
    Dma& d = u.dma;
    if (!d.enabled || !u.dma_request || d.memory == nullptr) return;
    if (d.count == 0) {
        d.enabled = false;
        return;
    }
    if (u.tdr_full) return;
    u.tdr = d.memory[d.index++];
    u.tdr_full = true;
    if (--d.count == 0) {
        d.enabled = false;
        d.tc_flag = true;
        if (d.irq_line >= 0) host::raise_irq(d.irq_line);
    }
    if (!u.shifting) {
        u.tdr_full = false;
        start_shift(u, u.tdr);
        dma_service(u);
    }
}

void shift_done(void* ctx) {
    Uart& u = *static_cast<Uart*>(ctx);
    u.shifting = false;
    ++u.counters.sent;
    tap(u, host::TapDirection::kFromBoard, u.shift);
    if (driving(u) && u.sink) u.sink(u.sink_ctx, u.shift);
    if (u.tdr_full) {
        u.tdr_full = false;
        start_shift(u, u.tdr);
        dma_service(u);
        return;
    }
    u.tc = true;
    if (u.tc_irq) raise_uart_irq(u);
}

void arrival(void* ctx) {
    Uart& u = *static_cast<Uart*>(ctx);
    u.arrival_scheduled = false;
    if (u.len == 0) return;
    uint8_t byte = u.queue[u.head];
    uint32_t baud = u.queue_baud[u.head];
    u.head = (u.head + 1) % kQueueSize;
    --u.len;
    tap(u, host::TapDirection::kToBoard, byte);
    if (u.baud == 0 || baud != u.baud)
        ++u.counters.framing_errors;
    else
        receive(u, byte);
    if (u.len > 0) {
        u.arrival_scheduled = true;
        host::schedule_event(host::now_us() + host::uart_char_time_us(u.queue_baud[u.head]),
                             arrival, &u);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void platform_uart_init(PlatformUart id, uint32_t baud, uint8_t, uint8_t, void (*irq)()) {
    Uart& u = uart(id);
    u.baud = baud;
    g_firmware_irq[id] = irq;
    if (u.irq_line < 0) u.irq_line = host::register_irq(kUartIrq[id]);
    u.rxne = false;
    u.tdr_full = false;
    u.tc = !u.shifting;
}

bool platform_uart_rx_ready(PlatformUart id) {
    return uart(id).rxne;
}
bool platform_uart_tx_empty(PlatformUart id) {
    return !uart(id).tdr_full;
}
bool platform_uart_tx_complete(PlatformUart id) {
    return uart(id).tc;
}
void platform_uart_clear_tx_complete(PlatformUart id) {
    uart(id).tc = false;
}

uint8_t platform_uart_read(PlatformUart id) {
    Uart& u = uart(id);
    u.rxne = false;
    return u.rdr;
}

void platform_uart_write(PlatformUart id, uint8_t byte) {
    Uart& u = uart(id);
    if (u.baud == 0) return;  // not set up: the register write goes nowhere
    if (!u.shifting) {
        start_shift(u, byte);
    } else {
        u.tdr = byte;  // a write into a full register overwrites it, as on the chip
        u.tdr_full = true;
    }
}

void platform_uart_rx_irq_enable(PlatformUart id, bool on) {
    Uart& u = uart(id);
    bool was = u.rx_irq;
    u.rx_irq = on;
    if (on && !was && u.rxne) raise_uart_irq(u);
}

void platform_uart_tc_irq_enable(PlatformUart id, bool on) {
    Uart& u = uart(id);
    bool was = u.tc_irq;
    u.tc_irq = on;
    if (on && !was && u.tc) raise_uart_irq(u);
}

bool platform_uart_tc_irq_enabled(PlatformUart id) {
    return uart(id).tc_irq;
}

void platform_uart_dma_request_enable(PlatformUart id, bool on) {
    Uart& u = uart(id);
    u.dma_request = on;
    if (on) dma_service(u);
}

void platform_uart_dma_init(PlatformUart id, const volatile uint8_t* memory, uint8_t, uint8_t,
                            void (*irq)()) {
    Uart& u = uart(id);
    u.dma.memory = memory;
    u.dma.enabled = false;
    u.dma.count = 0;
    u.dma.tc_flag = false;
    if (u.dma.irq_line < 0 && irq != nullptr) u.dma.irq_line = host::register_irq(irq);
}

void platform_uart_dma_enable(PlatformUart id, bool on) {
    Uart& u = uart(id);
    if (on && !u.dma.enabled) u.dma.index = 0;
    u.dma.enabled = on;
    if (on) dma_service(u);
}

bool platform_uart_dma_enabled(PlatformUart id) {
    return uart(id).dma.enabled;
}

void platform_uart_dma_set_count(PlatformUart id, uint16_t count) {
    Uart& u = uart(id);
    if (!u.dma.enabled) u.dma.count = count;  // the count is only written to a stopped stream
}

bool platform_uart_dma_transfer_complete(PlatformUart id) {
    return uart(id).dma.tc_flag;
}
void platform_uart_dma_clear_flags(PlatformUart id) {
    uart(id).dma.tc_flag = false;
}

// ---------------------------------------------------------------------------------------------

namespace host {

void uart_connect(PlatformUart id, LineSink sink, void* ctx) {
    Uart& u = uart(id);
    u.sink = sink;
    u.sink_ctx = ctx;
}

bool uart_peer_send(PlatformUart id, const uint8_t* data, uint32_t n, uint32_t baud) {
    Uart& u = uart(id);
    if (n > kQueueSize - u.len || baud == 0) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = (u.head + u.len) % kQueueSize;
        u.queue[at] = data[i];
        u.queue_baud[at] = baud;
        ++u.len;
    }
    if (!u.arrival_scheduled && u.len > 0) {
        u.arrival_scheduled = true;
        schedule_event(now_us() + uart_char_time_us(u.queue_baud[u.head]), arrival, &u);
    }
    return true;
}

uint32_t uart_peer_pending(PlatformUart id) {
    return uart(id).len;
}

void uart_set_rs485(PlatformUart id, GpioPort port, uint8_t pin) {
    Uart& u = uart(id);
    u.rs485 = true;
    u.dir_port = port;
    u.dir_pin = pin;
}

void uart_clear_rs485(PlatformUart id) {
    uart(id).rs485 = false;
}

bool uart_is_rs485(PlatformUart id) {
    return uart(id).rs485;
}

void uart_tap(PlatformUart id, LineTap fn, void* ctx) {
    Uart& u = uart(id);
    if (u.tap_count < kMaxTaps) u.taps[u.tap_count++] = {fn, ctx};
}

void uart_untap(PlatformUart id, LineTap fn, void* ctx) {
    Uart& u = uart(id);
    for (int i = 0; i < u.tap_count; ++i) {
        if (u.taps[i].fn == fn && u.taps[i].ctx == ctx) {
            for (int k = i + 1; k < u.tap_count; ++k) u.taps[k - 1] = u.taps[k];
            --u.tap_count;
            return;
        }
    }
}

uint64_t uart_char_time_us(uint32_t baud) {
    if (baud == 0) return 0;
    return (10ull * 1000000ull + baud / 2) / baud;
}

uint32_t uart_baud(PlatformUart id) {
    return uart(id).baud;
}

UartCounters uart_counters(PlatformUart id) {
    return uart(id).counters;
}

}  // namespace host
