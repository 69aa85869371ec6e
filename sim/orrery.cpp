/*
 * Groups the board's bytes into frames by silence. Each byte records its time and schedules a
 * check one gap later. Only a check that finds the gap since the last byte fully elapsed closes
 * the frame, which is appended to the log file when a data directory is set and always to the
 * in-memory list.
 */
#include "sim/orrery.h"

#include <cstdio>
#include <string>

#include "platform/host/machine.h"
#include "platform/host/uart.h"

namespace sim {

namespace {

// 3.5 character times plus one microsecond, so a check scheduled exactly one gap after a byte
// passes the comparison in check_end; 9600 baud stands in while the UART has no rate set.
uint64_t gap_us(int uart) {
    const uint32_t baud = host::uart_baud(static_cast<PlatformUart>(uart));
    return host::uart_char_time_us(baud ? baud : 9600) * 7 / 2 + 1;
}

}  // namespace

void OrrerySink::attach(const Wiring& wiring) {
    uart_ = wiring.uart;
    pending_.clear();
    host::uart_connect(static_cast<PlatformUart>(uart_), from_board, this);
}

void OrrerySink::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<OrrerySink*>(ctx);
    const uint64_t now = host::now_us();
    if (self->pending_.empty()) self->first_us_ = now;
    self->pending_.push_back(byte);
    self->last_us_ = now;
    host::schedule_event(now + gap_us(self->uart_), check_end, self);
}

void OrrerySink::check_end(void* ctx) {
    auto* self = static_cast<OrrerySink*>(ctx);
    // Each byte schedules its own check, so earlier checks see a more recent byte and return; only
    // the check after the final byte closes the frame.
    if (self->pending_.empty() || host::now_us() < self->last_us_ + gap_us(self->uart_)) return;
    self->close_frame();
}

void OrrerySink::close_frame() {
    const char* dir = host::data_dir();
    if (dir != nullptr && dir[0] != '\0') {
        const std::string path = std::string(dir) + "/" + ORRERY_LOG_FILE;
        if (FILE* f = std::fopen(path.c_str(), "a")) {
            // The timestamp is the first byte's time, kept in from_board when the pending buffer
            // was empty.
            std::fprintf(f, "@%.6f", static_cast<double>(first_us_) / 1e6);
            for (uint8_t b : pending_) std::fprintf(f, " %02X", b);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    frames_.push_back(pending_);
    pending_.clear();
}

}  // namespace sim
