#include "programs/vanectl/rollout.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "programs/master/wire.h"

namespace vanectl {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds of the same missing list before a controller is given up.
constexpr int kStuckRounds = 3;

struct Unit {
    uint8_t address;
    std::unique_ptr<TransferSteps> steps;
    bool alive = true;
    bool end_echoed = false;
};

std::string names(const std::vector<uint8_t>& a) {
    return master::address_ranges(a);
}

// The link's gap for as long as it lives, the one before restored after.
struct GapFor {
    Link& link;
    double old;
    GapFor(Link& l, double gap) : link(l), old(l.set_gap(gap)) {}
    ~GapFor() { link.set_gap(old); }
};

}  // namespace

RolloutResult run_rollout(Link& link, const RolloutPlan& plan, FILE* log) {
    RolloutResult out;
    const auto t0 = Clock::now();
    const uint16_t count = static_cast<uint16_t>(plan.update.image.size() / kPacketBytes);
    const std::function<void(const UpdateProgress&)> no_progress;
    std::map<uint8_t, UnitOutcome> outcome;
    for (uint8_t a : plan.units) outcome[a].address = a;
    std::vector<uint8_t> todo = plan.units;
    auto say = [&](const char* fmt, auto... args) {
        std::fprintf(log, fmt, args...);
        std::fflush(log);
    };
    // Every controller hears every frame: one controller's step waits for the air to be quiet
    // after the last answer of another's, as the link paces every request.
    const GapFor paced(link, plan.update.gap);
    for (int pass = 1; pass <= plan.passes && !todo.empty(); ++pass) {
        say("roll-out pass %d: %zu controllers (%s), %u packets of type %u\n", pass, todo.size(),
            names(todo).c_str(), unsigned(count), unsigned(plan.update.type));
        std::vector<Unit> units;
        for (uint8_t a : todo) units.push_back({a, nullptr, true, false});
        auto drop = [&](Unit& u, const char* step) {
            u.alive = false;
            UnitOutcome& o = outcome[u.address];
            o.error = u.steps->result().error;
            if (o.error.empty()) o.error = link.error();
            say("  %3u: failed at %s: %s\n", u.address, step, o.error.c_str());
        };
        auto step = [&](Unit& u, auto&& what) {
            link.set_address(u.address);
            return what();
        };
        auto living = [&] {
            std::vector<uint8_t> l;
            for (const Unit& u : units)
                if (u.alive) l.push_back(u.address);
            return l;
        };
        // Every controller starts, and they all erase at once.
        const auto started_from = Clock::now();
        for (Unit& u : units) {
            u.steps = std::make_unique<TransferSteps>(link, plan.update, no_progress);
            if (!step(u, [&] { return u.steps->start(); })) drop(u, "the start");
        }
        say("  started: %s\n", names(living()).c_str());
        // They erase at the same time: each is asked in turn for its missing list, which it
        // answers once its staging flash is erased. Once the first has answered, the others are
        // given as long again as their starts took, and a quarter of the first one's erase: one
        // that has not answered then has lost its transfer (a power cut), and waiting for it
        // would only let the others' transfers run out.
        const auto erase_from = Clock::now();
        {
            const int retries = link.set_retries(1);
            std::set<uint8_t> erased;
            Clock::time_point deadline =
                erase_from +
                std::chrono::microseconds(static_cast<int64_t>(plan.update.erase_timeout * 1e6));
            for (bool waiting = true; waiting;) {
                waiting = false;
                const bool late = Clock::now() > deadline;
                for (Unit& u : units) {
                    if (!u.alive || erased.count(u.address)) continue;
                    if (step(u, [&] { return u.steps->erased(); })) {
                        if (erased.empty()) {
                            const auto now = Clock::now();
                            deadline = std::min(deadline, now + (erase_from - started_from) +
                                                              (now - erase_from) / 4 +
                                                              std::chrono::seconds(1));
                        }
                        erased.insert(u.address);
                    } else if (!u.steps->result().error.empty() || late) {
                        if (late)
                            u.steps->fail(
                                erased.empty()
                                    ? "update: no controller finished erasing within " +
                                          std::to_string(
                                              static_cast<int>(plan.update.erase_timeout)) +
                                          " s (" + link.error() + ")"
                                    : "update: it did not answer once the others had erased "
                                      "(its transfer lost, a power cut?): " +
                                          link.error());
                        drop(u, "the erase");
                    } else {
                        waiting = true;
                    }
                }
            }
            link.set_retries(retries);
        }
        say("  erased: %s (%.1f s)\n", names(living()).c_str(),
            std::chrono::duration<double>(Clock::now() - erase_from).count());
        // The packets, once, to every controller at the same time: the first after the quiet
        // gap, the others at the broadcast's own pace (no answer comes between them).
        link.set_address(0);
        const auto gap = std::chrono::microseconds(static_cast<int64_t>(plan.broadcast_gap * 1e6));
        int tenth = -1;
        for (uint16_t p = 0; p < count; ++p) {
            const GapFor broadcast(link, 0);
            const auto next = Clock::now() + gap;
            std::vector<uint8_t> none;
            if (!link.transact(packet_request(0, plan.update.image, p), &none, false)) {
                say("  the broadcast stopped at packet %u: %s\n", unsigned(p),
                    link.error().c_str());
                break;
            }
            ++out.broadcasts;
            const int t = 10 * (p + 1) / count;
            if (t != tenth) {
                say("  broadcast: %3d%%  %u/%u packets\n", 10 * t, unsigned(p + 1),
                    unsigned(count));
                tenth = t;
            }
            std::this_thread::sleep_until(next);
        }
        // Each controller's missing list and its resends, by unicast.
        for (Unit& u : units) {
            if (!u.alive) continue;
            std::vector<uint16_t> list, before;
            int stuck = 0;
            bool ok = true;
            link.set_address(u.address);
            for (;;) {
                if (!u.steps->missing(&list)) {
                    ok = false;
                    break;
                }
                if (list.empty()) break;
                stuck = list == before ? stuck + 1 : 0;
                if (stuck >= kStuckRounds) {
                    u.steps->fail("update: packet " + std::to_string(list.front()) +
                                  " still missing after " + std::to_string(kStuckRounds) +
                                  " resends");
                    ok = false;
                    break;
                }
                before = list;
                if (!u.steps->resend(list)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) {
                drop(u, "the missing packets");
                continue;
            }
            if (u.steps->result().resent)
                say("  %3u: %u packets resent\n", u.address, u.steps->result().resent);
        }
        // The ends; the restarts take their time meanwhile. An end whose echo did not come may
        // still have been taken (the controller restarts at once): its log tells.
        for (Unit& u : units) {
            if (!u.alive) continue;
            u.end_echoed = step(u, [&] { return u.steps->send_end(); });
            if (!u.end_echoed)
                say("  %3u: its end was not echoed; its log will tell whether it took it\n",
                    u.address);
        }
        say("  ended: %s\n", names(living()).c_str());
        // They restart at the same time: each is looked at in turn until its restart is in its
        // log, each with the restart's time from its own end.
        std::vector<Unit*> restarting;
        for (Unit& u : units)
            if (u.alive) restarting.push_back(&u);
        while (!restarting.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (auto it = restarting.begin(); it != restarting.end();) {
                Unit& u = **it;
                const ConfirmStep c = step(u, [&] { return u.steps->confirm_step(); });
                if (c == ConfirmStep::kWaiting) {
                    ++it;
                    continue;
                }
                it = restarting.erase(it);
                if (c == ConfirmStep::kFailed || (!u.end_echoed && !u.steps->result().restarted)) {
                    drop(u, c == ConfirmStep::kFailed ? "the restart" : "the end");
                    continue;
                }
                UnitOutcome& o = outcome[u.address];
                o.ok = true;
                o.pass = pass;
                o.error.clear();
                o.resent = u.steps->result().resent;
                o.restart_seconds = u.steps->result().restart_seconds;
                if (!u.steps->result().restarted)
                    o.error = "its restart could not be seen in its log";
            }
        }
        say("  installed: %s\n", names(living()).c_str());
        todo.clear();
        for (const Unit& u : units)
            if (!u.alive) todo.push_back(u.address);
    }
    for (uint8_t a : plan.units) out.units.push_back(outcome[a]);
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return out;
}

}  // namespace vanectl
