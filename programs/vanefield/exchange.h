// What the medium and the boards of a field exchange, in memory they share: per board, the
// frames its radio module took from it (its outbox), the frames it will hear (its inbox), its
// module's parameters and a few words of its state; for all, the horizon every board may run to.
//
// The lock-step: the medium grants a horizon and wakes the boards; each runs up to it, fills its
// outbox, says so and waits; once every board has said so the medium reads the outboxes, decides
// on the air what each board hears before the next horizon, fills the inboxes and grants that.
// Nothing else passes between them: the medium never touches a board's objects.
//
// The memory is mapped before the boards' processes are forked, so that every process of the
// field finds it at the same address. A board that restarts (a new process) takes up its slot
// where the last one left it: its outbox and the rest of its window's inbox.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace field {

constexpr uint32_t kMaxFrame = 512;  // the radio module's buffer
constexpr uint32_t kMaxOut = 16;     // frames a board's module takes in one window
constexpr uint32_t kMaxIn = 16;      // frames a board hears in one window

struct AirFrame {
    uint64_t at_us;  // taken (outbox) or heard (inbox)
    uint32_t n;
    uint8_t bytes[kMaxFrame];
};

// The board's state as the medium shows it (status line, field trace).
struct BoardState {
    uint8_t running;  // 0 before the firmware has read its calendar, or with the power off
    uint8_t off;      // the power is cut
    uint8_t mode;
    uint8_t system_status;
    uint32_t warnings0, warnings1;
    float target0, target1, angle0, angle1;
    uint32_t boots;
};

struct alignas(64) BoardSlot {
    std::atomic<uint64_t> reached;  // the horizon the board has run up to
    std::atomic<uint32_t> ready;    // the unit is set up and its first board about to start
    std::atomic<uint32_t> gone;     // the unit's process has ended (or failed to start)
    uint32_t out_count;
    uint32_t out_dropped;
    uint32_t in_count;
    uint32_t in_dropped;
    uint8_t module[24];  // sim::RadioModuleState: family, configured, ybt[9], jxyl[12]
    uint64_t earliest_frame_us;  // its module takes no frame before then
    BoardState state;
    AirFrame out[kMaxOut];
    AirFrame in[kMaxIn];
};

struct alignas(64) ExchangeHeader {
    std::atomic<uint32_t> epoch;    // moves on with every grant (the boards wait on it)
    std::atomic<int32_t> pending;   // boards still to reach the horizon (the medium waits on it)
    std::atomic<uint64_t> horizon;  // granted
    std::atomic<uint32_t> stop;     // the run ends: every board stops where it stands
    uint32_t boards;
};

class Exchange {
  public:
    // Maps the memory for `boards` boards (in the program, before any board is forked). False
    // with a message.
    bool create(uint32_t boards, uint64_t first_horizon, std::string* why);
    uint32_t boards() const { return header_->boards; }
    BoardSlot& slot(uint32_t board) { return slots_[board]; }
    ExchangeHeader& header() { return *header_; }

    // Board side. Says the board has reached `horizon` and waits for the next grant; returns it
    // (0 when the run stops, or `stopping` says it does).
    uint64_t board_reached(uint32_t board, uint64_t horizon, bool (*stopping)());
    // The horizon granted now, for a board that starts in the middle of a window (after a
    // restart).
    uint64_t granted() const { return header_->horizon.load(std::memory_order_acquire); }

    // Medium side. Waits until every board that has not gone has reached `horizon`; `stopping`
    // is asked now and then (false when it says the run stops), and `slow` when the wait is
    // long (to find units that have gone).
    bool wait_for_boards(uint64_t horizon, bool (*stopping)(), void (*slow)());
    // Grants the next horizon to every board and wakes them.
    void grant(uint64_t horizon);
    // Ends the run: every board stops at its next look.
    void stop_all();

  private:
    ExchangeHeader* header_ = nullptr;
    BoardSlot* slots_ = nullptr;
};

}  // namespace field
