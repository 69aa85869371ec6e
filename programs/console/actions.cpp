/*
 * Carries out operator actions on the field and turns each into an ActionResult: a mode write with
 * read-back per unit, a fault acknowledgement in the store, a firmware roll-out on a background
 * thread, and one page of a unit's event log. All link work goes through Channel::with_link with
 * priority, so it is served ahead of the pollers. The mode write runs one thread per channel. Only
 * one roll-out can run at a time, guarded by an atomic flag. Its thread feeds the roll-out's
 * printed progress through a cookie FILE into RolloutSink, which publishes per-unit states to the
 * store. answer() folds per-unit outcomes into the JSON, the summary line and the HTTP status.
 */
#include "programs/console/actions.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>

#include "programs/master/modes.h"
#include "programs/master/wire.h"
#include "programs/vanectl/records.h"
#include "programs/vanectl/rollout.h"
#include "programs/vanectl/status.h"
#include "programs/vanectl/update.h"

namespace console {

using nlohmann::json;

namespace {

std::string dump(const json& j) {
    // Compact output. Invalid UTF-8 in a unit's text is replaced instead of making dump throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ISO-8601 UTC stamp for audit entries; gmtime_r fills a local tm rather than a shared static one.
std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

// Each unit's outcome, for the answer.
struct Outcome {
    UnitId id;
    bool ok = false;
    std::string result;
};

// An action for all takes every unit the store knows, on any channel; otherwise it takes exactly
// the listed units, in their order.
std::vector<UnitId> targets(Field& field, const Action& a) {
    return a.all ? field.store->units() : a.units;
}

// Counts successes and joins the failed ids. For example, three outcomes with one ok give ok
// false, done 1, a summary ending "1 of 3 done; failed: <id>, <id>" and status 200. An empty list
// counts as all done (0 of 0) and also gets 200.
ActionResult answer(const std::vector<Outcome>& outcomes, const std::string& what) {
    ActionResult r;
    json units = json::array();
    size_t ok = 0;
    std::string failed;
    for (const Outcome& o : outcomes) {
        ok += o.ok;
        units.push_back({{"id", unit_id_text(o.id)}, {"ok", o.ok}, {"result", o.result}});
        if (!o.ok) failed += (failed.empty() ? "" : ", ") + unit_id_text(o.id);
    }
    json j;
    j["ok"] = ok == outcomes.size();
    j["done"] = ok;
    j["units"] = units;
    r.json = dump(j);
    r.summary = what + ": " + std::to_string(ok) + " of " + std::to_string(outcomes.size()) +
                " done" + (failed.empty() ? "" : "; failed: " + failed);
    // A partial failure is still an answer the operator must see: 200 with ok false; none
    // done, 502: the field did not do it.
    r.status = ok == 0 && !outcomes.empty() ? 502 : 200;
    return r;
}

// Set by compare-exchange in start_rollout. It is cleared by the roll-out's thread at its end, or
// by each refusal made after the claim, so at most one roll-out runs.
std::atomic<bool> g_rollout_running{false};
// Stays joinable after its roll-out ends. It is joined before the next thread is assigned to it,
// and by join_rollout.
std::thread g_rollout_thread;

// The roll-out's progress lines, into the store as they come.
struct RolloutSink {
    Field* field;
    UnitId first;
    std::vector<UnitId> units;
    // Bytes after the last newline, held until their line completes.
    std::string partial;
    // The last 200 progress lines; the oldest is dropped first.
    json lines = json::array();
    // Per-address state from the progress lines; in publish it takes precedence over phase for
    // that unit.
    std::map<uint8_t, std::string> state;
    std::string phase = "starting";

    // Recognises two line shapes. " <address>: <text>" with an address from 1 to 254 sets that
    // unit's state to the text. "  started: <ranges>" and its three siblings set each listed
    // address to that word and make the word the phase; for example, "  erased: 4-6 (12 s)" marks
    // units 4, 5 and 6 "erased".
    void line(const std::string& text) {
        lines.push_back(text);
        if (lines.size() > 200) lines.erase(lines.begin());
        unsigned a = 0;
        char rest[256] = {};
        // %255[^\n] bounds the copy to rest's 256 bytes. A line with no leading number, or an
        // address outside 1..254, falls through to the prefix checks.
        if (std::sscanf(text.c_str(), " %u: %255[^\n]", &a, rest) == 2 && a >= 1 && a <= 254) {
            state[static_cast<uint8_t>(a)] = rest;
        } else {
            for (const char* p : {"started", "erased", "ended", "installed"}) {
                const std::string head = std::string("  ") + p + ": ";
                if (text.rfind(head, 0) != 0) continue;
                std::string ranges = text.substr(head.size());
                // Only the text before the first space is parsed as ranges, so any trailing detail
                // is ignored.
                if (const size_t sp = ranges.find(' '); sp != std::string::npos) ranges.resize(sp);
                std::vector<uint8_t> in;
                if (master::parse_addresses(ranges, &in))
                    for (uint8_t x : in) state[x] = p;
                phase = p;
            }
            // A broadcast line becomes the phase without its indent. A pass header is cut at its
            // colon, or kept whole when it has none.
            if (text.rfind("  broadcast: ", 0) == 0) phase = text.substr(2);
            if (text.rfind("roll-out pass ", 0) == 0) phase = text.substr(0, text.find(':'));
        }
        // Every line republishes the whole state, so the store follows the roll-out line by line.
        publish(true);
    }
    // A unit with no state of its own shows the current phase. It counts as updating while the
    // roll-out runs unless its state begins with "failed"; publish(false) clears updating for
    // every unit.
    void publish(bool running) {
        json j;
        j["running"] = running;
        j["phase"] = phase;
        j["lines"] = lines;
        json u = json::array();
        for (const UnitId& id : units) {
            auto it = state.find(id.address);
            const std::string s = it == state.end() ? phase : it->second;
            u.push_back({{"id", unit_id_text(id)}, {"state", s}});
            field->store->set_updating(id, running && s.rfind("failed", 0) != 0, s);
        }
        j["units"] = u;
        field->store->set_rollout(dump(j));
    }
};

// Write hook of the cookie stream. It appends the bytes, hands each complete line (without its
// newline) to line(), keeps the rest in partial, and reports every byte as taken. A write of
// "a\nb" calls line("a") and leaves "b" waiting.
ssize_t sink_write(void* cookie, const char* buf, size_t size) {
    auto* s = static_cast<RolloutSink*>(cookie);
    s->partial.append(buf, size);
    size_t nl;
    while ((nl = s->partial.find('\n')) != std::string::npos) {
        s->line(s->partial.substr(0, nl));
        s->partial.erase(0, nl + 1);
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

bool AuditLog::open(const std::string& path, std::string* error) {
    // Append mode keeps the entries already in the file.
    f_ = std::fopen(path.c_str(), "a");
    if (!f_) {
        *error = "cannot open the audit log " + path;
        return false;
    }
    return true;
}

void AuditLog::write(const std::string& peer, const std::string& what, const std::string& result) {
    // The mutex keeps entries from concurrent requests whole and in one piece each.
    std::lock_guard<std::mutex> l(m_);
    if (!f_) return;
    std::string clean = what + " -> " + result;
    // Newlines in the action or its result become spaces, so each entry stays on one line.
    for (char& c : clean)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(f_, "%s peer=%s %s\n", utc_now().c_str(), peer.c_str(), clean.c_str());
    // Flushed per entry, so no entry waits in the stream's buffer.
    std::fflush(f_);
}

// Outcomes are indexed like the targets. Each worker fills only the slots of its own channel's
// units, so no two threads touch one Outcome and the answer keeps the request's order.
ActionResult run_mode(Field& field, const Action& a) {
    const std::vector<UnitId> units = targets(field, a);
    std::vector<Outcome> outcomes(units.size());
    // The channels work at once, each unit of a channel in turn.
    std::vector<std::thread> workers;
    for (size_t ch = 0; ch < field.channels.size(); ++ch) {
        // The lambda takes units, outcomes and field by reference; the joins below keep all three
        // alive while the workers run.
        workers.emplace_back([&, ch] {
            for (size_t i = 0; i < units.size(); ++i) {
                if (units[i].channel != static_cast<int>(ch)) continue;
                Outcome& o = outcomes[i];
                o.id = units[i];
                // A listed unit the store does not know is reported without using the link.
                if (!field.store->has_unit(o.id)) {
                    o.result = "not a unit of this console";
                    continue;
                }
                uint16_t back = 0;
                std::string error;
                // Priority use of the link: it waits only for the exchange under way, not for
                // queued polls.
                const bool ok = field.channels[ch]->with_link(true, [&](vanectl::Link& l) {
                    l.set_address(o.id.address);
                    // The poller asks once a turn; an operator's write is worth the attempts a
                    // command line gives it (the same mode written twice does no harm).
                    const int polls = l.set_retries(3);
                    const uint16_t w[1] = {a.mode};
                    // Register 2 takes the mode. The previous retry count is put back right after,
                    // whether or not the write succeeded.
                    const bool written = l.write(2, w, false);
                    l.set_retries(polls);
                    if (!written) {
                        error = l.error();
                        return false;
                    }
                    // The read-back waits its turn on the air like any request (the link
                    // paces it), then for the controller's deaf spell while it saves the mode
                    // it took (it acknowledges one it refuses: only the read-back tells).
                    std::vector<uint16_t> r;
                    if (!l.read_after_write(2, 1, &r)) {
                        error = "written, but the read-back failed: " + l.error();
                        return false;
                    }
                    // The mode the controller reports after the write, which may differ from the
                    // one asked for.
                    back = r[0];
                    return true;
                });
                // The read-back mode is recorded whenever it arrived, even when it differs from
                // the request.
                if (ok) field.store->record_mode(o.id, back, wall_now());
                // Success follows mode_taken, not equality, so a different read-back can still
                // count. The text then names one of four cases: link error, exact mode, taken but
                // since changed by the controller's protection, or refused.
                o.ok = ok && master::mode_taken(a.mode, back);
                o.result = !ok              ? error
                           : back == a.mode ? vanectl::mode_label(back)
                           : o.ok           ? vanectl::mode_label(a.mode) + " taken; " +
                                        vanectl::mode_label(back) +
                                        " now, by the controller's own protection"
                                  : "refused " + vanectl::mode_label(a.mode) + ", keeps " +
                                        vanectl::mode_label(back);
            }
        });
    }
    // Every channel finishes before the answer is built.
    for (auto& w : workers) w.join();
    return answer(outcomes, "mode " + a.mode_name);
}

// Uses the store only, never a link. acknowledge returns nothing for an unknown unit; otherwise it
// returns the warning word, and 0 means there were no faults.
ActionResult run_acknowledge(Field& field, const Action& a) {
    std::vector<Outcome> outcomes;
    for (const UnitId& id : targets(field, a)) {
        Outcome o;
        o.id = id;
        const auto w = field.store->acknowledge(id);
        o.ok = w.has_value();
        o.result = !w        ? "not a unit of this console"
                   : *w == 0 ? "no faults"
                             : "acknowledged: " + vanectl::warning_names(*w);
        outcomes.push_back(o);
    }
    return answer(outcomes, "acknowledge");
}

ActionResult start_rollout(Field& field, const Action& a) {
    ActionResult r;
    // Fills r with the status and the error and returns a copy. Every refusal made after the flag
    // is claimed must clear the flag first.
    auto refuse = [&](int status, const std::string& m) {
        r.status = status;
        r.json = error_json(m);
        r.summary = "roll-out refused: " + m;
        return r;
    };
    if (field.images_dir.empty())
        return refuse(409, "roll-outs need an images directory (--images)");
    // Every unit must be known to the store before the flag is claimed, so a bad request never
    // holds it.
    for (const UnitId& id : a.units)
        if (!field.store->has_unit(id))
            return refuse(404, "no unit " + unit_id_text(id) + " on this console");
    bool expected = false;
    // Only one caller can turn false into true; any other is refused while a roll-out is claimed.
    if (!g_rollout_running.compare_exchange_strong(expected, true))
        return refuse(409, "a roll-out is under way");
    auto plan = std::make_shared<vanectl::RolloutPlan>();
    std::string error;
    const std::string path = field.images_dir + "/" + a.image;
    std::error_code ec;
    // The image is looked up in images_dir under the given name. ec absorbs filesystem errors as
    // "not a file", which gives "no image"; a load failure reports the loader's own error.
    if (!std::filesystem::is_regular_file(path, ec) ||
        !vanectl::load_image(path, 0, &plan->update.image, &error)) {
        g_rollout_running = false;
        return refuse(400, error.empty() ? "no image '" + a.image + "'" : error);
    }
    Channel& ch = *field.channels[static_cast<size_t>(a.channel)];
    plan->update.gap = ch.gap();
    plan->broadcast_gap = field.broadcast_gap;
    plan->passes = field.passes;
    plan->update.erase_timeout = field.erase_timeout;
    plan->update.restart_timeout = field.restart_timeout;
    for (const UnitId& id : a.units) plan->units.push_back(id.address);
    // The controllers' own type: the first one that answers says it.
    bool found = false;
    // Units are tried in request order, and the first to answer register 5 sets the type for the
    // whole plan. An empty unit list tries none and is refused with 502, so the thread's
    // units.front() always has a unit.
    for (const UnitId& id : a.units) {
        if (ch.with_link(true, [&](vanectl::Link& l) {
                l.set_address(id.address);
                std::vector<uint16_t> w;
                if (!l.read(5, 1, &w)) return false;
                plan->update.type = w[0];
                return true;
            })) {
            found = true;
            break;
        }
    }
    if (!found) {
        g_rollout_running = false;
        return refuse(502, "no controller of the roll-out answers for its device type");
    }
    // The previous thread has reached its end once the flag was free. A joinable std::thread
    // cannot be assigned over without terminating the program.
    if (g_rollout_thread.joinable()) g_rollout_thread.join();
    const std::vector<UnitId> units = a.units;
    const int channel = a.channel;
    // plan, units and channel are captured by value, so they outlive this call; field is taken by
    // reference and must outlive the thread.
    g_rollout_thread = std::thread([&field, plan, units, channel] {
        Poller& poller = *field.pollers[static_cast<size_t>(channel)];
        RolloutSink sink{&field, units.front(), units, {}, json::array(), {}, "starting"};
        sink.publish(true);
        // The stream has only a write hook. Line buffering hands each line to sink_write as soon
        // as its newline is written.
        cookie_io_functions_t io{nullptr, sink_write, nullptr, nullptr};
        FILE* log = fopencookie(&sink, "w", io);
        std::setvbuf(log, nullptr, _IOLBF, 0);
        // The roll-out owns the channel: a poll between its broadcasts would run into them.
        poller.hold(true);
        vanectl::RolloutResult result;
        // The whole roll-out is one priority turn of the link, so other actions wait until it
        // ends.
        field.channels[static_cast<size_t>(channel)]->with_link(true, [&](vanectl::Link& l) {
            const int polls = l.set_retries(3);  // as a command line's roll-out asks
            result = vanectl::run_rollout(l, *plan, log);
            l.set_retries(polls);
            return true;
        });
        // Closing flushes any last bytes into partial; a final line without a newline is not
        // published.
        std::fclose(log);
        // The final outcomes replace whatever the progress lines said for each address.
        for (const vanectl::UnitOutcome& o : result.units)
            sink.state[o.address] = o.ok ? "installed" : "failed: " + o.error;
        sink.phase = "done";
        sink.publish(false);
        // The poller resumes and the flag frees only after the final state is published, so no new
        // roll-out can start before then.
        poller.hold(false);
        g_rollout_running = false;
    });
    json j;
    j["ok"] = true;
    j["started"] = plan->units.size();
    r.json = dump(j);
    // 202: the roll-out has started. started counts the plan's units, and its progress is read
    // from the store.
    r.status = 202;
    r.summary = "roll-out of " + a.image + " to " + master::address_ranges(plan->units) +
                " on channel " + std::to_string(a.channel) + ": started";
    return r;
}

void join_rollout() {
    // Blocks until a roll-out thread that is still running has ended.
    if (g_rollout_thread.joinable()) g_rollout_thread.join();
}

std::optional<std::string> read_log_page(Field& field, const UnitId& id, int page,
                                         std::string* error) {
    // A channel beyond the configured ones gives an empty result without setting error.
    if (id.channel >= static_cast<int>(field.channels.size())) return std::nullopt;
    // Page p covers records 1+10p through 10+10p: page 0 is records 1 to 10, page 2 is records 21
    // to 30.
    const int from = 1 + 10 * page;
    vanectl::LogWalk walk;
    const bool ok =
        field.channels[static_cast<size_t>(id.channel)]->with_link(true, [&](vanectl::Link& l) {
            l.set_address(id.address);
            // An operator waits for this page: it gets the attempts a command line gives it.
            const int polls = l.set_retries(3);
            const bool read = vanectl::read_log(l, from, 10, &walk);
            l.set_retries(polls);
            return read;
        });
    if (!ok) {
        *error = "the unit did not answer";
        return std::nullopt;
    }
    const std::vector<vanectl::EventRecord>& at = walk.records;
    json records = json::array();
    for (const vanectl::LogLine& line : vanectl::describe_records(at, from)) {
        records.push_back({{"number", line.number},
                           {"time", line.record.time()},
                           {"kind", line.record.kind()},
                           {"code", line.record.code()},
                           {"detail", line.detail}});
    }
    json j;
    j["id"] = unit_id_text(id);
    j["page"] = page;
    j["records"] = records;
    // True for any full page. A log of exactly twenty records therefore reports more on page 1,
    // and page 2 comes back empty.
    j["more"] = at.size() == 10;
    return dump(j);
}

}  // namespace console
