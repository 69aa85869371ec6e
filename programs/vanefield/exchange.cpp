/*
 * Implements the lock-step between the medium and the boards on one shared anonymous mapping: a
 * header followed by one slot per board. A board stores its reached horizon, decrements the
 * header's pending count and sleeps on the epoch word. The medium sleeps on pending; grant() then
 * resets pending to the live boards, publishes a horizon and moves the epoch to wake them. Every
 * futex wait is bounded, so stop flags and boards that have gone are noticed.
 */
#include "programs/vanefield/exchange.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace field {

namespace {

// The words waited on are shared between processes: no private futexes.
void futex_wait(void* word, uint32_t value, long timeout_ms) {
    // The timeout in milliseconds is split into seconds and nanoseconds: 1500 gives {1,
    // 500000000}. The wait returns at once if the word no longer holds value, and its result is
    // ignored because callers recheck in a loop.
    timespec t{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT, value, &t, nullptr, 0);
}
void futex_wake(void* word, int count) {
    syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Futexes wait on 32-bit words, so these atomics must be exactly that wide.
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<int32_t>) == 4);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace

bool Exchange::create(uint32_t boards, uint64_t first_horizon, std::string* why) {
    const size_t bytes = sizeof(ExchangeHeader) + size_t{boards} * sizeof(BoardSlot);
    // A shared anonymous mapping starts zeroed and stays visible to processes forked after it.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        *why = std::string("cannot map the field's shared memory: ") + std::strerror(errno);
        return false;
    }
    header_ = new (p) ExchangeHeader;
    slots_ = reinterpret_cast<BoardSlot*>(static_cast<char*>(p) + sizeof(ExchangeHeader));
    for (uint32_t i = 0; i < boards; ++i) new (&slots_[i]) BoardSlot{};
    header_->boards = boards;
    header_->horizon.store(first_horizon);
    // The first wait expects every board.
    header_->pending.store(static_cast<int32_t>(boards));
    return true;
}

uint64_t Exchange::board_reached(uint32_t board, uint64_t horizon, bool (*stopping)()) {
    ExchangeHeader& h = *header_;
    slots_[board].reached.store(horizon, std::memory_order_release);
    // The grant's number before the report: the medium cannot move on before it.
    const uint32_t seen = h.epoch.load(std::memory_order_acquire);
    // Only the board that brings pending to 0 wakes the medium.
    if (h.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake(&h.pending, 1);
    // The loop ends when the epoch moves, either by a grant or by stop_all(). The 500 ms limit
    // lets stopping be asked even when no wake comes.
    while (h.epoch.load(std::memory_order_acquire) == seen) {
        if (h.stop.load(std::memory_order_acquire) || (stopping && stopping())) return 0;
        futex_wait(&h.epoch, seen, 500);
    }
    if (h.stop.load(std::memory_order_acquire)) return 0;
    return h.horizon.load(std::memory_order_acquire);
}

bool Exchange::wait_for_boards(uint64_t horizon, bool (*stopping)(), void (*slow)()) {
    ExchangeHeader& h = *header_;
    timespec since{};
    clock_gettime(CLOCK_MONOTONIC, &since);
    for (;;) {
        const int32_t left = h.pending.load(std::memory_order_acquire);
        if (left <= 0) return true;
        if (stopping && stopping()) return false;
        // A board whose process has ended for good never reports: when the wait is long, count
        // the ones that are still to come.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Checked every 200 ms because pending may never reach 0 if a board counted live at the
        // grant has since gone, so the slots are checked directly.
        if ((now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000 > 200) {
            if (slow) slow();
            bool all = true;
            for (uint32_t i = 0; i < h.boards && all; ++i)
                all = slots_[i].gone.load(std::memory_order_acquire) ||
                      slots_[i].reached.load(std::memory_order_acquire) >= horizon;
            if (all) return true;
            since = now;
        }
        futex_wait(&h.pending, static_cast<uint32_t>(left), 200);
    }
}

void Exchange::grant(uint64_t horizon) {
    ExchangeHeader& h = *header_;
    // Gone boards are left out of the count, or pending could never reach 0.
    int32_t live = 0;
    for (uint32_t i = 0; i < h.boards; ++i)
        if (!slots_[i].gone.load(std::memory_order_acquire)) ++live;
    // Horizon and pending are stored before the epoch moves, so a board woken by it reads the new
    // horizon and decrements the new count.
    h.horizon.store(horizon, std::memory_order_release);
    h.pending.store(live, std::memory_order_release);
    h.epoch.fetch_add(1, std::memory_order_acq_rel);
    futex_wake(&h.epoch, INT_MAX);
}

void Exchange::stop_all() {
    // Stop is set before the epoch moves, so a board leaving its wait sees it and returns 0.
    header_->stop.store(1, std::memory_order_release);
    header_->epoch.fetch_add(1, std::memory_order_acq_rel);
    futex_wake(&header_->epoch, INT_MAX);
}

}  // namespace field
