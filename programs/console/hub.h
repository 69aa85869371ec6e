// The console's masters: one link per channel (its gateway or its radio), shared by the poller
// that keeps the store fresh and by the actions an operator sends. The link is taken a request
// at a time, and an action that waits for it goes before the poller's next request: it waits
// for at most one exchange, never a whole cycle. The link leaves the air quiet for the gap after
// every answer, as it does for vanectl's field commands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programs/console/store.h"
#include "programs/vanectl/link.h"

namespace console {

class Channel {
  public:
    Channel(vanectl::LinkOptions options, double gap);
    // Opens the link (again after a failure); false with the reason.
    bool open(std::string* error);
    // Runs `f` with the link to itself; `priority` (an action) goes before the poller's next
    // request. The link leaves the channel's gap after every answer, whoever asked.
    bool with_link(bool priority, const std::function<bool(vanectl::Link&)>& f);
    const vanectl::LinkOptions& options() const { return options_; }
    double gap() const { return options_.gap; }

  private:
    vanectl::LinkOptions options_;
    std::unique_ptr<vanectl::Link> link_;
    std::mutex m_;
    std::condition_variable cv_;
    bool busy_ = false;
    int waiting_actions_ = 0;
};

struct PollerOptions {
    int attempts = 2;             // per unit and cycle
    double pause = 0;             // seconds between two cycles
    bool stop_on_cycles = false;  // tests and benchmarks: stop after `cycles`
    uint64_t cycles = 0;
};

// Polls every unit of its channel in turn, forever: registers 0 to 18, and 0 to 98 of the units
// whose page is open.
class Poller {
  public:
    Poller(Channel& channel, int index, Store& store, PollerOptions options);
    ~Poller();
    void start();
    void stop();
    // Pauses the polling while a roll-out owns the channel.
    void hold(bool held);

  private:
    void run();
    Channel& channel_;
    int index_;
    Store& store_;
    PollerOptions options_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::thread thread_;
};

double wall_now();

}  // namespace console
