// What the console does to the field when an operator asks: a mode for some units or all, an
// acknowledgement, a roll-out; the unit's event log read on demand. Every action is written to
// the audit log with who asked, when, what and how it ended (never the token).
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programs/console/hub.h"
#include "programs/console/request.h"
#include "programs/console/store.h"

namespace console {

class AuditLog {
  public:
    // Appends to `path`; false when it cannot be opened.
    bool open(const std::string& path, std::string* error);
    void write(const std::string& peer, const std::string& what, const std::string& result);

  private:
    std::mutex m_;
    FILE* f_ = nullptr;
};

struct Field {
    Store* store = nullptr;
    std::vector<std::unique_ptr<Channel>> channels;
    std::vector<std::unique_ptr<Poller>> pollers;
    std::string images_dir;  // empty: no roll-outs
    // The roll-out's pacing and patience, as `vanectl update --all` takes them.
    double broadcast_gap = 0.85, erase_timeout = 600, restart_timeout = 120;
    int passes = 1;
};

// The outcome of an action, as JSON for the answer: {"ok": .., "units": [{"id", "ok",
// "result"}...]}, and a line for the audit log.
struct ActionResult {
    int status = 200;
    std::string json;
    std::string summary;
};

ActionResult run_mode(Field& field, const Action& a);
ActionResult run_acknowledge(Field& field, const Action& a);
// Starts the roll-out in the background; its progress goes to the store.
ActionResult start_rollout(Field& field, const Action& a);
void join_rollout();

// The unit's event log, ten records a page from the newest: {"page", "records": [...],
// "more"}. Empty when the link does not answer.
std::optional<std::string> read_log_page(Field& field, const UnitId& id, int page,
                                         std::string* error);

}  // namespace console
