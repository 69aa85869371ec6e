// Host-side view of the serial lines, for the models on the other end of each line (radio and
// Bluetooth modules, sensors, field endpoints) and for the tests.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/platform_uart.h"

namespace host {

// Called with every byte the board puts on the line, when its stop bit has left. On an RS-485
// line only bytes sent while the direction pin drives the bus reach the peer.
using LineSink = void (*)(void* ctx, uint8_t byte);
void uart_connect(PlatformUart uart, LineSink sink, void* ctx);

// A tap watches a line without taking it over: it sees every byte the board sends (as it
// leaves the transmitter, whether or not the RS-485 driver is on) and every byte the peer
// sends (as it arrives, framing errors included). Up to four taps per line; runs in host
// events, not in interrupt context. Tests and trace tools use it; models use uart_connect.
enum class TapDirection : uint8_t { kFromBoard, kToBoard };
using LineTap = void (*)(void* ctx, TapDirection dir, uint8_t byte);
void uart_tap(PlatformUart uart, LineTap tap, void* ctx);
void uart_untap(PlatformUart uart, LineTap tap, void* ctx);

// The peer sends bytes to the board at `baud`, back to back after anything it has sent before;
// each reaches the board's receiver when its stop bit is in. Bytes at a rate other than the
// UART's are lost as framing errors. False when the line's queue is full (nothing is queued).
bool uart_peer_send(PlatformUart uart, const uint8_t* data, uint32_t n, uint32_t baud);
// Bytes the peer has queued that have not reached the board yet.
uint32_t uart_peer_pending(PlatformUart uart);

// The line has an RS-485 transceiver whose driver is enabled by the given output pin (high =
// transmit) and whose receiver always listens, so the board hears its own bytes. A line
// without one is a plain TTL line (the default). The board's wiring table sets these.
void uart_set_rs485(PlatformUart uart, GpioPort port, uint8_t pin);
void uart_clear_rs485(PlatformUart uart);
bool uart_is_rs485(PlatformUart uart);

// Duration of one character (start bit, 8 data bits, stop bit) at `baud`, whole microseconds.
uint64_t uart_char_time_us(uint32_t baud);
uint32_t uart_baud(PlatformUart uart);  // 0 until the firmware sets the UART up

struct UartCounters {
    uint32_t sent;            // bytes that left the transmitter
    uint32_t received;        // bytes the receiver took into its data register
    uint32_t overruns;        // received while the previous byte was still unread
    uint32_t framing_errors;  // sent at the wrong rate, or to a UART not set up
};
UartCounters uart_counters(PlatformUart uart);

}  // namespace host
