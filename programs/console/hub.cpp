/*
 * Shares each serial link between operator actions and polling. A Channel owns one lazily opened
 * Link and lends it to one caller at a time through with_link; callers marked priority go ahead of
 * waiting non-priority ones. Each Poller runs one thread that reads every store unit with its
 * channel index each cycle, records the answer or the silence, then pauses. hold stops it between
 * units while a roll-out owns the link.
 */
#include "programs/console/hub.h"

namespace console {

using Clock = std::chrono::steady_clock;

// Seconds since the epoch as a double, the time form the store is given.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The gap passed here overrides any gap in options.
Channel::Channel(vanectl::LinkOptions options, double gap) : options_(std::move(options)) {
    options_.gap = gap;
}

bool Channel::open(std::string* error) {
    std::lock_guard<std::mutex> l(m_);
    // A link that is already open is kept.
    if (link_) return true;
    link_ = vanectl::Link::open(options_, error);
    return link_ != nullptr;
}

bool Channel::with_link(bool priority, const std::function<bool(vanectl::Link&)>& f) {
    std::unique_lock<std::mutex> l(m_);
    if (priority) ++waiting_actions_;
    // Priority callers register before waiting, and non-priority callers wait while any are
    // registered, so an action waits at most for the exchange under way. The mutex is released
    // while f runs; busy_ alone keeps the link exclusive.
    cv_.wait(l, [&] { return !busy_ && (priority || waiting_actions_ == 0); });
    if (priority) --waiting_actions_;
    busy_ = true;
    l.unlock();
    bool ok = false;
    // A link that is missing or failed to open is tried again on each turn. If it still fails, f
    // is not called and the turn returns false.
    if (!link_) {
        std::string error;
        link_ = vanectl::Link::open(options_, &error);
    }
    // The link itself leaves the air quiet for the gap after every answer.
    if (link_) ok = f(*link_);
    l.lock();
    busy_ = false;
    // notify_all, because the waiters have different conditions.
    cv_.notify_all();
    return ok;
}

Poller::Poller(Channel& channel, int index, Store& store, PollerOptions options)
    : channel_(channel), index_(index), store_(store), options_(options) {}

Poller::~Poller() {
    stop();
}

void Poller::start() {
    thread_ = std::thread([this] { run(); });
}

void Poller::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Poller::hold(bool held) {
    held_ = held;
}

void Poller::run() {
    uint64_t cycles = 0;
    while (!stop_) {
        const Clock::time_point t0 = Clock::now();
        for (const UnitId& id : store_.units()) {
            if (id.channel != index_) continue;
            while (held_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stop_) return;
            std::vector<uint16_t> regs;
            bool ok = false;
            int attempts = 0;
            // One attempt per turn of the link, so that an action waits for one exchange at most.
            for (; attempts < options_.attempts && !ok && !stop_; ++attempts)
                ok = channel_.with_link(false, [&](vanectl::Link& l) {
                    l.set_address(id.address);
                    const int old = l.set_retries(1);
                    const bool r = l.read(0, 19, &regs);
                    l.set_retries(old);
                    return r;
                });
            // Counts the attempts after the first. Three attempts with success on the third record
            // 2. With attempts set to 0, none is made and the unit is recorded silent with 0.
            const int retries = attempts > 0 ? attempts - 1 : 0;
            if (ok)
                store_.record_answer(id, regs, wall_now(), retries);
            else
                store_.record_silence(id, retries);
            // A watched unit also gets the 99-register read, but only after a good short read.
            if (ok && store_.watched(id, wall_now())) {
                std::vector<uint16_t> full;
                if (channel_.with_link(false, [&](vanectl::Link& l) {
                        l.set_address(id.address);
                        const int old = l.set_retries(1);
                        const bool r = l.read(0, 99, &full);
                        l.set_retries(old);
                        return r;
                    }))
                    store_.record_full(id, full, wall_now());
            }
        }
        if (stop_) return;
        store_.cycle_done(index_, std::chrono::duration<double>(Clock::now() - t0).count());
        ++cycles;
        if (options_.stop_on_cycles && cycles >= options_.cycles) return;
        const Clock::time_point until =
            Clock::now() + std::chrono::microseconds(static_cast<int64_t>(options_.pause * 1e6));
        // The pause is slept in 20 ms slices so that stop ends it quickly.
        while (!stop_ && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace console
