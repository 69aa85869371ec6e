// The Orrery on the board's RS-485 data line, as a listener: it records every frame the
// controller sends it (a frame ends after 3.5 characters of silence). Frames go to a test's
// list and, when a data directory is set, to `<data dir>/orrery.log`, one line per frame:
// `@SECONDS HEX...` with the virtual time of its first byte. It never answers.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/model.h"

namespace sim {

constexpr const char* ORRERY_LOG_FILE = "orrery.log";

class OrrerySink : public Model {
  public:
    static Wiring wiring(PlatformUart uart) {
        Wiring w;
        w.uart = uart;
        return w;
    }
    void attach(const Wiring& wiring) override;
    // Frames completed in this process (tests), oldest first.
    const std::vector<std::vector<uint8_t>>& frames() const { return frames_; }
    void clear() { frames_.clear(); }

  private:
    static void from_board(void* ctx, uint8_t byte);
    static void check_end(void* ctx);
    void close_frame();
    int uart_ = kNoLine;
    std::vector<uint8_t> pending_;
    uint64_t first_us_ = 0;
    uint64_t last_us_ = 0;
    std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace sim
