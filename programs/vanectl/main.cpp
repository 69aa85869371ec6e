// vanectl: the field master on the command line. Reads and writes the controller's registers
// by name with their encodings done, shows its status and event log. What the numbers mean
// (registers, records, modes, faults) lives in the library beside it, for other tools to share.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "programs/vanectl/field_commands.h"
#include "programs/vanectl/link.h"
#include "programs/vanectl/plot.h"
#include "programs/vanectl/records.h"
#include "programs/vanectl/registers.h"
#include "programs/vanectl/status.h"
#include "programs/vanectl/relay_link.h"
#include "programs/vanectl/update.h"
#include "programs/solvane/sha256.h"

namespace {

using namespace vanectl;

constexpr int kDone = 0;
constexpr int kRefused = 1;  // refused by the controller, no answer, or the port failed
constexpr int kUsage = 2;

constexpr const char* kExitCodes =
    "Exit codes: 0 done; 1 refused by the controller, no answer, or the port failed; "
    "2 bad command line (unknown register, value out of range).";

int usage(const std::string& msg) {
    std::cerr << "vanectl: " << msg << "\n";
    return kUsage;
}
int refused(const std::string& msg) {
    std::cerr << "vanectl: " << msg << "\n";
    return kRefused;
}

// A register number outside the table is still read and written, as plain 16 bits.
Register plain(uint16_t n) {
    return {"register", n,     Encoding::kU16, Access::kReadWrite, false, "", 1, false, 1,
            0,          false, true,           "not in the map"};
}

bool lookup(const std::string& text, Register* out, std::string* error) {
    if (const Register* r = find_register(text)) {
        *out = *r;
        return true;
    }
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 0);
    if (!text.empty() && *end == '\0' && n >= 0 && n <= 0xFFFF) {
        *out = plain(static_cast<uint16_t>(n));
        return true;
    }
    *error = "unknown register '" + text + "' (see `vanectl registers`)";
    return false;
}

struct Session {
    LinkOptions options;
    int via = 0;  // the controller whose relay reaches --addr, 0: none
    std::unique_ptr<Link> link;
    std::string error;
    bool open() {
        link = Link::open(options, &error);
        if (link && via) link = relay_link(std::move(link), static_cast<uint8_t>(via));
        return link != nullptr;
    }
};

std::string label(const Register& r) {
    return std::string(r.name) + "(" + std::to_string(r.number) + ")";
}

std::string with_unit(const Register& r, const std::string& v) {
    return *r.unit ? v + " " + r.unit : v;
}

int cmd_registers(const std::string& filter, bool markdown) {
    if (markdown) {
        std::printf("| Reg | Name | Access | Encoding | Unit | Accepts | What it holds |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
    } else {
        std::printf("%-6s %-26s %-5s %-9s %-6s %-22s %s\n", "REG", "NAME", "ACC", "ENCODING",
                    "UNIT", "ACCEPTS", "DESCRIPTION");
    }
    for (const Register& r : register_table()) {
        if (!filter.empty() && std::string(r.name).find(filter) == std::string::npos) continue;
        std::string reg = std::to_string(r.number);
        if (r.width() == 2) reg += markdown ? "-" + std::to_string(r.number + 1) : "+";
        if (markdown)
            std::printf("| %s | `%s` | %s | %s | %s | %s | %s |\n", reg.c_str(), r.name,
                        access_name(r), encoding_name(r), r.unit, accepted(r).c_str(),
                        r.description);
        else
            std::printf("%-6s %-26s %-5s %-9s %-6s %-22s %s\n", reg.c_str(), r.name, access_name(r),
                        encoding_name(r), r.unit, accepted(r).c_str(), r.description);
    }
    return kDone;
}

int cmd_get(Session& s, const std::vector<std::string>& names, bool raw) {
    std::vector<Register> regs;
    for (const std::string& n : names) {
        Register r;
        std::string err;
        if (!lookup(n, &r, &err)) return usage(err);
        if (!r.readable()) return usage(std::string(r.name) + ": write-only register");
        regs.push_back(r);
    }
    if (!s.open()) return refused(s.error);
    for (const Register& r : regs) {
        std::vector<uint16_t> w;
        if (!s.link->read(r.number, static_cast<uint16_t>(r.width()), &w))
            return refused(label(r) + ": " + s.link->error());
        std::string line = std::string(r.name) + " = " + with_unit(r, decode(r, w));
        if (raw || r.name == std::string("register")) {
            line += "  [" + std::to_string(r.number) + ":";
            for (uint16_t x : w) {
                char b[12];
                std::snprintf(b, sizeof b, " 0x%04X", x);
                line += b;
            }
            line += "]";
        }
        std::printf("%s\n", line.c_str());
    }
    return kDone;
}

// Writes and, where the register shows what it stores, reads back: the controller
// acknowledges a value it refuses, so the read-back is the only way to tell.
int write_checked(Session& s, const Register& r, const std::vector<uint16_t>& words,
                  const std::string& shown) {
    const bool reset = (r.number == 2 || r.number == 310) && words[0] == 0xFF;
    if (reset) {
        std::vector<uint8_t> req{
            static_cast<uint8_t>(s.options.address), 0x06, static_cast<uint8_t>(r.number >> 8),
            static_cast<uint8_t>(r.number & 0xFF),   0x00, 0xFF};
        std::vector<uint8_t> reply;
        if (!s.link->transact(req, &reply, false)) return refused(s.link->error());
        std::printf("%s: reset requested (the controller restarts without replying)\n", r.name);
        return kDone;
    }
    if (!s.link->write(r.number, words, r.is_protected))
        return refused(label(r) + ": " + s.link->error());
    if ((r.number == 81 || r.number == 401) && words[0] >= 1 && words[0] <= 254)
        s.link->set_address(words[0]);
    if (!r.reads_back || !r.readable()) {
        std::printf("%s <- %s\n", r.name, with_unit(r, shown).c_str());
        return kDone;
    }
    std::vector<uint16_t> back;
    if (!s.link->read_after_write(r.number, static_cast<uint16_t>(r.width()), &back))
        return refused(label(r) + ": written, but the read-back failed: " + s.link->error());
    const bool mode = r.number == 2 || r.number == 310;
    if (mode && back.size() == 1 && back != words && mode_taken(words[0], back[0])) {
        std::printf("%s = %s (%s taken; the controller's own check moved on from it at once)\n",
                    r.name, mode_label(back[0]).c_str(), mode_label(words[0]).c_str());
        return kDone;
    }
    if (back != words)
        return refused(label(r) + ": the controller refused " + shown + " and keeps " +
                       ((r.number == 2 || r.number == 310) ? mode_label(back[0])
                                                           : with_unit(r, decode(r, back))));
    if (r.number == 2 || r.number == 310)
        std::printf("%s = %s\n", r.name, mode_label(back[0]).c_str());
    else
        std::printf("%s = %s\n", r.name, with_unit(r, decode(r, back)).c_str());
    return kDone;
}

int cmd_set(Session& s, const std::string& name, const std::string& value) {
    Register r;
    std::string err;
    if (!lookup(name, &r, &err)) return usage(err);
    Encoded e = encode(r, value);
    if (!e.error.empty()) return usage(e.error);
    if (!s.open()) return refused(s.error);
    return write_checked(s, r, e.words, value);
}

int cmd_mode(Session& s, const std::string& text) {
    if (text.empty()) {
        if (!s.open()) return refused(s.error);
        std::vector<uint16_t> w;
        if (!s.link->read(2, 1, &w)) return refused(s.link->error());
        std::printf("mode = %s\n", mode_label(w[0]).c_str());
        return kDone;
    }
    auto code = parse_mode(text);
    if (!code) return usage("unknown mode '" + text + "' (see `vanectl mode --help`)");
    bool known = false;
    for (const ModeName& m : mode_names()) {
        if (m.code != *code) continue;
        known = true;
        if (!m.writable) return usage(mode_label(*code) + " is entered by the controller only");
    }
    if (!known) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02X", *code);
        return usage(std::string(b) + " is not a work mode the controller accepts");
    }
    if (!s.open()) return refused(s.error);
    const Register& r = *find_by_number(2);
    const std::vector<uint16_t> words{*code};
    if (*code == 0xFE) {  // keep: the mode stays what it is
        if (!s.link->write(2, words, false)) return refused(s.link->error());
        std::printf("mode kept\n");
        return kDone;
    }
    return write_checked(s, r, words, mode_label(*code));
}

bool parse_datetime(const std::string& text, std::tm* out) {
    for (const char* f : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M"}) {
        std::tm t{};
        const char* end = strptime(text.c_str(), f, &t);
        if (end && *end == '\0') {
            *out = t;
            return true;
        }
    }
    return false;
}

// The controller's clock runs in the site's local time: its time zone (register 49) from UTC.
// `sync` sets it from this computer's UTC clock and that zone, as solvane's --clock host does.
int cmd_time(Session& s, const std::string& text) {
    std::tm t{};
    const bool sync = text == "sync";
    if (!sync && !parse_datetime(text, &t))
        return usage("'" + text + "' is not sync nor a date and time YYYY-MM-DDTHH:MM:SS");
    if (!sync && (t.tm_year + 1900 < 2000 || t.tm_year + 1900 > 2099))
        return usage("the controller's clock runs from 2000 to 2099");
    if (!s.open()) return refused(s.error);
    double zone = 0;
    if (sync) {
        std::vector<uint16_t> z;
        if (!s.link->read(49, 2, &z)) return refused("time: the time zone: " + s.link->error());
        zone = float_from(z[0], z[1]);
        if (!std::isfinite(zone) || zone < -12 || zone > 12)
            return refused("time: the controller's time zone reads " + std::to_string(zone));
        const std::time_t local =
            std::time(nullptr) + static_cast<std::time_t>(std::lround(zone * 3600));
        gmtime_r(&local, &t);
    }
    const int year = t.tm_year + 1900;
    if (year < 2000 || year > 2099) return usage("the controller's clock runs from 2000 to 2099");
    const std::vector<uint16_t> w{
        static_cast<uint16_t>(year),      static_cast<uint16_t>(t.tm_mon + 1),
        static_cast<uint16_t>(t.tm_mday), static_cast<uint16_t>(t.tm_hour),
        static_cast<uint16_t>(t.tm_min),  static_cast<uint16_t>(t.tm_sec)};
    if (!s.link->write(23, w, false)) return refused("time: " + s.link->error());
    char how[96] = " (the site's local time)";
    if (sync)
        std::snprintf(how, sizeof how,
                      " (this computer's UTC and the controller's time zone, UTC%+g)", zone);
    std::printf("clock set to %04d-%02d-%02d %02d:%02d:%02d%s\n", year, w[1], w[2], w[3], w[4],
                w[5], how);
    return kDone;
}

// The site: latitude, longitude and time zone, all three through the compact pairs 391-396 in
// one write. Each value is read back: what the controller kept is what holds across a restart
// (it stores it at once). The main configuration keeps its plant's place and takes only the
// time zone; any other place is refused and said so.
int cmd_site(Session& s, const std::string& lat, const std::string& lon, const std::string& tz) {
    const Register& rlon = *find_by_number(391);
    const Register& rlat = *find_by_number(393);
    const Register& rtz = *find_by_number(395);
    const bool show = lat.empty() && lon.empty() && tz.empty();
    if (!show && (lat.empty() || lon.empty()))
        return usage("site: give LAT LON [TZ], or nothing to show the site");
    std::vector<uint16_t> words;
    for (auto [r, text] : {std::pair{&rlon, &lon}, std::pair{&rlat, &lat}, std::pair{&rtz, &tz}}) {
        if (text->empty()) continue;
        Encoded e = encode(*r, *text);
        if (!e.error.empty()) return usage(e.error);
        words.insert(words.end(), e.words.begin(), e.words.end());
    }
    if (!s.open()) return refused(s.error);
    std::vector<uint16_t> id;
    if (!s.link->read(86, 2, &id)) return refused("site: " + s.link->error());
    const bool fixed_place = build_of(static_cast<uint16_t>(id[0] >> 8), id[1]) == Build::kMain;
    if (!show && !s.link->write(391, words, false)) return refused("site: " + s.link->error());
    std::vector<uint16_t> back;
    const bool ok = show ? s.link->read(391, 6, &back) : s.link->read_after_write(391, 6, &back);
    if (!ok)
        return refused("site: " + std::string(show ? "" : "written, but ") +
                       "the read-back failed: " + s.link->error());
    const std::string got_lat = decode(rlat, std::span(back).subspan(2, 2)),
                      got_lon = decode(rlon, std::span(back).first(2)),
                      got_tz = decode(rtz, std::span(back).subspan(4, 2));
    const std::string place_note =
        fixed_place ? " (this controller runs the main configuration: its plant's place, put "
                      "back at every start; it takes no other)"
                    : "";
    std::printf("site: latitude %s, longitude %s, time zone UTC%s%s%s\n", got_lat.c_str(),
                got_lon.c_str(), got_tz[0] == '-' ? "" : "+", got_tz.c_str(), place_note.c_str());
    if (show) return kDone;
    std::vector<std::string> refused_fields;
    if (!std::equal(words.begin(), words.begin() + 2, back.begin()))
        refused_fields.push_back("longitude " + lon);
    if (!std::equal(words.begin() + 2, words.begin() + 4, back.begin() + 2))
        refused_fields.push_back("latitude " + lat);
    if (words.size() > 4 && !std::equal(words.begin() + 4, words.end(), back.begin() + 4))
        refused_fields.push_back("time zone " + tz);
    if (refused_fields.empty()) {
        std::printf("site: stored; it holds across a restart\n");
        return kDone;
    }
    std::string what;
    for (const std::string& f : refused_fields) what += (what.empty() ? "" : ", ") + f;
    return refused("site: the controller refused " + what +
                   (fixed_place ? ": the main configuration keeps its plant's place" : "") +
                   "; what it kept (above) holds across a restart");
}

// --- status ------------------------------------------------------------------------------

volatile sig_atomic_t g_stop = 0;

int cmd_status(Session& s, double watch) {
    if (!s.open()) return refused(s.error);
    if (watch <= 0) {
        Status st;
        if (!read_status(*s.link, &st)) return refused("status: " + s.link->error());
        std::fputs(render_status(st, s.options).c_str(), stdout);
        return kDone;
    }
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGTERM, [](int) { g_stop = 1; });
    const bool tty = isatty(STDOUT_FILENO);
    while (!g_stop) {
        Status st;
        std::string page = read_status(*s.link, &st) ? render_status(st, s.options)
                                                     : "status: " + s.link->error() + "\n";
        // In place on a terminal; one page after the other into a file or a pipe.
        std::fputs(tty ? ("\033[H\033[2J" + page).c_str() : (page + "\n").c_str(), stdout);
        std::fflush(stdout);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int64_t>(watch * 1000));
        while (!g_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return kDone;
}

// --- log ---------------------------------------------------------------------------------

std::string json_escape(const std::string& s) {
    std::string o;
    for (char ch : s) {
        if (ch == '"' || ch == '\\') o += '\\';
        o += ch;
    }
    return o;
}

// The log is read ten records at a time through its window: a number into 10009, the records
// from 10100. A number past the end leaves the window as it was, and no register holds the
// count, so the end is found this way: the newest record (1) always exists; each next window
// starts at the last record of the one before (which exists, so its write always takes), and
// the first window with fewer than ten records is the last. A window that does not begin with
// the record the one before ended with means that records came meanwhile (the numbers moved).
int cmd_log(Session& s, int from, int count, bool csv, bool json) {
    if (from < 1 || from > 65535) return usage("log: FROM counts from 1 (the newest record)");
    if (count < 1) return usage("log: COUNT must be at least 1");
    if (csv && json) return usage("log: --csv and --json exclude each other");
    if (!s.open()) return refused(s.error);
    std::vector<EventRecord> records, page;
    if (!read_records(*s.link, 1, &page)) return refused("log: " + s.link->error());
    if (page.empty()) {
        if (!csv && !json) std::printf("the log is empty\n");
        if (json) std::printf("[]\n");
        if (csv) std::printf("number,time,kind,code,detail,data1,data2,data3,data4\n");
        return kDone;
    }
    int n = 1;
    if (from != 1) {
        // Is record `from` there? Its window differs from the newest one's when it is.
        std::vector<EventRecord> at;
        if (!read_records(*s.link, from, &at)) return refused("log: " + s.link->error());
        if (at == page && from > static_cast<int>(page.size())) {
            if (!csv && !json) std::printf("no record from number %d\n", from);
            if (json) std::printf("[]\n");
            if (csv) std::printf("number,time,kind,code,detail,data1,data2,data3,data4\n");
            return kDone;
        }
        page = std::move(at);
        n = from;
    }
    bool moved = false;
    for (const EventRecord& r : page) {
        if (static_cast<int>(records.size()) >= count) break;
        records.push_back(r);
    }
    if (page.size() == 10) page.assign(1, page.back());
    for (; static_cast<int>(records.size()) < count && page.size() == 1;) {
        // `n` is the number of the window's first record, `page` its last one.
        const int next = n + 9;
        if (next > 65535) break;
        std::vector<EventRecord> more;
        if (!read_records(*s.link, next, &more)) return refused("log: " + s.link->error());
        if (more.empty()) break;
        const bool full = more.size() == 10;
        // Records that came meanwhile moved the numbers on: the last record shown is further
        // into this window, and what comes before it here was shown already.
        const auto seen = std::find(more.begin(), more.end(), page.back());
        if (seen != more.begin()) moved = true;
        more.erase(more.begin(), seen == more.end() ? more.begin() + 1 : seen + 1);
        for (const EventRecord& r : more) {
            if (static_cast<int>(records.size()) >= count) break;
            records.push_back(r);
        }
        if (!full || static_cast<int>(records.size()) >= count) break;
        page.assign(1, more.back());  // the next window starts at this one's last record
        n = next;
    }
    if (moved)
        std::fprintf(stderr,
                     "vanectl: log: records came while it was read: the older ones are shown "
                     "once each, their numbers those they had before\n");
    const std::vector<LogLine> lines = describe_records(records, from);
    if (json) std::printf("[");
    if (csv) std::printf("number,time,kind,code,detail,data1,data2,data3,data4\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        const LogLine& l = lines[i];
        const EventRecord& r = l.record;
        if (csv) {
            std::printf("%d,%s,%s,%s,\"%s\",%u,%u,%u,%u\n", l.number, r.time().c_str(), r.kind(),
                        r.code().c_str(), l.detail.c_str(), r.w[4], r.w[5], r.w[6], r.w[7]);
        } else if (json) {
            std::printf(
                "%s\n {\"number\": %d, \"records\": %d, \"time\": \"%s\", \"kind\": \"%s\", "
                "\"code\": \"%s\", \"detail\": \"%s\", \"type\": %u, \"data\": [%u, %u, %u, %u]}",
                i ? "," : "", l.number, l.records, r.time().c_str(), r.kind(),
                json_escape(r.code()).c_str(), json_escape(l.detail).c_str(), r.w[3], r.w[4],
                r.w[5], r.w[6], r.w[7]);
        } else {
            std::string number = std::to_string(l.number);
            if (l.records == 2) number += "-" + std::to_string(l.number + 1);
            std::printf("%7s  %s  %-5s  %s\n", number.c_str(), r.time().c_str(), r.kind(),
                        l.detail.c_str());
        }
    }
    if (json) std::printf("%s]\n", lines.empty() ? "" : "\n");
    return kDone;
}

// --- relay -------------------------------------------------------------------------------

bool parse_targets(const std::string& text, std::vector<uint8_t>* out) {
    size_t p = 0;
    while (p <= text.size()) {
        const size_t comma = std::min(text.find(',', p), text.size());
        const std::string item = text.substr(p, comma - p);
        const size_t dash = item.find('-');
        char* end = nullptr;
        const long a = std::strtol(item.c_str(), &end, 10);
        long b = a;
        if (item.empty() || end == item.c_str()) return false;
        if (dash != std::string::npos) {
            const std::string tail = item.substr(dash + 1);
            char* e2 = nullptr;
            b = std::strtol(tail.c_str(), &e2, 10);
            if (tail.empty() || *e2 != '\0' || end != item.c_str() + dash) return false;
        } else if (*end != '\0') {
            return false;
        }
        if (a < 1 || b > 254 || a > b) return false;
        for (long x = a; x <= b; ++x) out->push_back(static_cast<uint8_t>(x));
        p = comma + 1;
    }
    return !out->empty();
}

int cmd_relay(Session& s, const std::string& targets, int start, int count) {
    std::vector<uint8_t> ids;
    if (!parse_targets(targets, &ids))
        return usage("relay: '" + targets + "' is not a list of addresses like 7,9,12-15");
    if (ids.size() > 50) return usage("relay: at most 50 targets in one relay");
    if (start < 0 || start > 0xFFFF || count < 1 || count > 120)
        return usage("relay: START is a register number and COUNT 1 to 120");
    if (port_kind(s.options.port) == PortKind::kModbusTcp)
        return usage(
            "relay: the relayed answers come between requests, which a Modbus TCP gateway does "
            "not pass on; use a serial port or a tcp: port that carries raw RTU frames");
    std::vector<uint8_t> req{
        static_cast<uint8_t>(s.options.address), 0x70,
        static_cast<uint8_t>(start >> 8),        static_cast<uint8_t>(start & 0xFF),
        static_cast<uint8_t>(count >> 8),        static_cast<uint8_t>(count & 0xFF),
        static_cast<uint8_t>(ids.size())};
    req.insert(req.end(), ids.begin(), ids.end());
    if (!s.open()) return refused(s.error);
    std::vector<uint8_t> none;
    if (!s.link->transact(req, &none, false)) return refused("relay: " + s.link->error());
    // The relaying controller asks one target every 1.5 s or so; each answers in between.
    const double wait = 1.6 * static_cast<double>(ids.size()) + s.options.timeout;
    auto frames = s.link->listen(0x71, wait, ids.size());
    int missing = 0;
    for (uint8_t id : ids) {
        std::string line = std::to_string(id) + ":";
        bool answered = false;
        for (const auto& f : frames) {
            if (f[0] != id || f.size() < 3u + f[2]) continue;
            answered = true;
            for (size_t i = 3; i + 1 < 3u + f[2]; i += 2)
                line += " " + std::to_string(f[i] << 8 | f[i + 1]);
        }
        if (!answered) {
            line += " no answer";
            ++missing;
        }
        std::printf("%s\n", line.c_str());
    }
    if (missing)
        return refused("relay: " + std::to_string(missing) + " of " + std::to_string(ids.size()) +
                       " targets did not answer");
    return kDone;
}

// --- update ------------------------------------------------------------------------------

struct UpdateArgs {
    std::string image;
    int type = -1;  // -1: the controller's own device type
    bool resume = false;
    double erase_timeout = 600;
    double restart_timeout = 120;
    double gap = 0.25;
    std::string state_file;
    std::vector<int> drop;
    int stop_after = 0;
    RolloutArgs all;  // --all: a roll-out
};

std::string sha256_of(const std::vector<uint8_t>& bytes, size_t n) {
    return host::sha256_hex(bytes.data(), n);
}

int cmd_update(Session& s, const UpdateArgs& a) {
    if (!a.all.units.empty()) {
        RolloutArgs r = a.all;
        r.image = a.image;
        r.type = a.type;
        r.erase_timeout = a.erase_timeout;
        r.restart_timeout = a.restart_timeout;
        r.gap = a.gap;
        return rollout_command(s.options, r);
    }
    UpdatePlan plan;
    plan.resume = a.resume;
    plan.erase_timeout = a.erase_timeout;
    plan.restart_timeout = a.restart_timeout;
    plan.gap = a.gap;
    plan.state_file = a.state_file.empty() ? default_state_file(s.options) : a.state_file;
    for (int p : a.drop) plan.drop.insert(static_cast<uint16_t>(p));
    plan.stop_after = static_cast<uint32_t>(a.stop_after);
    // The size check needs the type; the file check comes first so a typo is named at once.
    std::string err;
    if (!load_image(a.image, a.type < 0 ? 0 : static_cast<uint16_t>(a.type), &plan.image, &err,
                    &plan.file_bytes))
        return usage(err);
    if (a.resume) {
        uint16_t type = 0;
        if (!resume_record(plan.state_file, s.options, plan.image, &type))
            return usage("update: no interrupted transfer of " + a.image + " to controller " +
                         std::to_string(s.options.address) + " on " + s.options.port +
                         " is recorded; start it without --resume");
        if (a.type >= 0 && a.type != type)
            return usage("update: the interrupted transfer was of type " + std::to_string(type));
        plan.type = type;
    }
    if (!s.open()) return refused(s.error);
    // What the controller runs: its type (the default image type) and its build, which says
    // whether it stages images at all and how long its erase takes.
    std::vector<uint16_t> id, versions;
    if (!s.link->read(5, 1, &id) || !s.link->read(86, 2, &versions))
        return refused("update: the controller: " + s.link->error());
    const Build build = build_of(id[0], versions[1]);
    if (!a.resume) plan.type = a.type < 0 ? id[0] : static_cast<uint16_t>(a.type);
    if (plan.type != kOrreryType && (build == Build::kTube || build == Build::kCommunication))
        return refused(std::string("update: this controller runs the ") + build_name(build) +
                       ", which stages no image");
    plan.expected_erase = expected_erase_seconds(id[0], versions[1]);
    const bool tty = isatty(STDERR_FILENO);
    int last_tenth = -1;
    double last_wait_line = -1;
    bool restart_shown = false;
    auto progress = [&](const UpdateProgress& p) {
        const std::string line = progress_line(p);
        const bool waiting =
            p.phase == UpdateProgress::Phase::kErase || p.phase == UpdateProgress::Phase::kRestart;
        if (tty) {  // in place; the erase line is padded over by the bar
            if (p.phase == UpdateProgress::Phase::kRestart && !restart_shown)
                std::fprintf(stderr, "\n");  // the bar's last state stays on screen
            restart_shown = restart_shown || p.phase == UpdateProgress::Phase::kRestart;
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
        } else if (waiting) {
            // Into a file or a pipe: a line at the start of each wait and every 15 s of it.
            const bool first =
                p.phase == UpdateProgress::Phase::kRestart ? !restart_shown : last_wait_line < 0;
            if (p.phase == UpdateProgress::Phase::kRestart && first) last_wait_line = -1;
            if (first || p.seconds >= last_wait_line + 15) {
                std::fprintf(stderr, "%s\n", line.c_str());
                last_wait_line = first ? 0 : p.seconds - std::fmod(p.seconds, 15.0);
            }
            restart_shown = restart_shown || p.phase == UpdateProgress::Phase::kRestart;
        } else {  // a line every tenth of the way
            const int tenth = p.total ? static_cast<int>(10.0 * p.done / p.total) : 10;
            if (tenth != last_tenth) std::fprintf(stderr, "%s\n", line.c_str());
            last_tenth = tenth;
        }
        std::fflush(stderr);
    };
    auto note = [&](const std::string& text) {
        std::fprintf(stderr, tty ? "\r\033[K%s\n" : "%s\n", text.c_str());
        std::fflush(stderr);
    };
    const UpdateResult r = run_update(*s.link, plan, progress, note);
    if (tty) std::fprintf(stderr, "\n");
    if (!r.ok) {
        if (r.usage_error) return usage(r.error);
        if (r.sent || r.erase_seconds > 0)
            return refused(r.error + " (vanectl update " + a.image +
                           " --resume goes on where it stopped)");
        return refused(r.error);
    }
    const double rate = r.packet_seconds > 0 ? r.sent * kPacketBytes / r.packet_seconds : 0;
    char erase[48] = "resumed, no erase";
    if (!a.resume) std::snprintf(erase, sizeof erase, "erase %.1f s", r.erase_seconds);
    char outcome[200] = "Forwarded to the device on the data line.";
    if (plan.type != kOrreryType && r.restarted)
        std::snprintf(outcome, sizeof outcome,
                      "The controller restarted %.1f s after the end (its start-up record); its "
                      "boot loader installs the image when the image's check passes.",
                      r.restart_seconds);
    else if (plan.type != kOrreryType)
        std::snprintf(outcome, sizeof outcome,
                      "The end was echoed; the controller's log could not be read, so its "
                      "restart is not confirmed.");
    std::printf(
        "update: %u packets of type %u in place; %u sent in %.1f s (%.2f KB/s), %u resent from "
        "the missing list; %s. %s\n",
        r.packets, plan.type, r.sent, r.packet_seconds, rate / 1024, r.resent, erase, outcome);
    std::printf("  file     %s: %zu bytes, SHA-256 %s (the file as sent)\n", a.image.c_str(),
                plan.file_bytes, sha256_of(plan.image, plan.file_bytes).c_str());
    std::printf(
        "  padded   %zu bytes (0xFF to whole packets), SHA-256 %s (what the boot loader checks "
        "and names)\n",
        plan.image.size(), sha256_of(plan.image, plan.image.size()).c_str());
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "vanectl: field master for the heliostat controller (Modbus RTU, or Modbus TCP through a "
        "gateway)",
        "vanectl"};
    app.footer(kExitCodes);
    app.require_subcommand(1);
    Session s;
    app.add_option("--port,-p", s.options.port,
                   "serial device (e.g. /dev/ttyUSB0, the twin's pseudo-terminal); "
                   "tcp:HOST:PORT, a TCP port that carries raw RTU frames (solvane's tcp: "
                   "endpoint, a transparent serial server); or mbtcp:HOST:PORT, a Modbus TCP "
                   "gateway (solvane's mbtcp: endpoint, the RTU-to-TCP gateways of a plant), "
                   "--addr being the unit id");
    app.add_option("--addr,-a", s.options.address, "controller address (1 to 254)")
        ->check(CLI::Range(1, 254))
        ->capture_default_str();
    app.add_option("--baud,-b", s.options.baud, "baud rate of a serial port")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    auto* timeout_opt = app.add_option("--timeout,-t", s.options.timeout,
                                       "seconds to wait for each answer (3 through an mbtcp: "
                                       "gateway, which itself waits for the controller)")
                            ->check(CLI::Range(0.01, 60.0))
                            ->capture_default_str();
    auto* retries_opt = app.add_option("--retries,-r", s.options.retries, "attempts per request")
                            ->check(CLI::Range(1, 20))
                            ->capture_default_str();
    app.add_option("--via", s.via,
                   "reach --addr through the relay of this controller on the field link: reads "
                   "by its list form, writes sent on (and read back through it)")
        ->check(CLI::Range(1, 254));
    FieldCommands* field = add_field_commands(app, kExitCodes);

    auto* registers = app.add_subcommand(
        "registers", "list the register map: names, numbers, access, encodings, units");
    std::string filter;
    bool markdown = false;
    registers->add_option("FILTER", filter, "show only names containing this");
    registers->add_flag("--markdown", markdown, "as a Markdown table (the README's map)");
    registers->footer(kExitCodes);

    auto* get = app.add_subcommand("get", "read registers by name or number, decoded");
    std::vector<std::string> get_names;
    bool raw = false;
    get->add_option("NAME|REG", get_names, "register names or numbers")->required();
    get->add_flag("--raw", raw, "show the wire words too");
    get->footer(kExitCodes);

    auto* set = app.add_subcommand(
        "set",
        "write a register by name or number; the value in its unit (floats, tenths, "
        "HIGH:LOW byte pairs are encoded for you); protected registers are written "
        "with the privileged code. Read back to confirm the controller took it.");
    std::string set_name, set_value;
    set->add_option("NAME|REG", set_name, "register name or number")->required();
    set->add_option("VALUE", set_value, "value")->required();
    set->footer(kExitCodes);

    auto* status = app.add_subcommand("status", "mode, time, sun, axes, warnings, power, versions");
    double watch = 0;
    status->add_option("--watch,-w", watch, "refresh every SECONDS until interrupted")
        ->check(CLI::Range(0.1, 3600.0));
    status->footer(kExitCodes);

    auto* mode = app.add_subcommand("mode", "show or set the work mode");
    std::string mode_arg;
    std::string mode_help =
        "mode name or code; without it, show the mode. The older names auto, remote, clean and "
        "calibration and the firmware's (AUTO_MODE, ...) are taken too. Names:";
    for (const ModeName& m : mode_names()) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%02X", m.code);
        mode_help += std::string("\n  ") + m.name + " (" + b + ") " + m.what;
    }
    mode->add_option("NAME|CODE", mode_arg, mode_help);
    mode->footer(kExitCodes);

    auto* time = app.add_subcommand("time", "set the controller's clock (local time of the site)");
    std::string time_arg;
    time->add_option("sync|DATETIME", time_arg,
                     "sync: this computer's UTC clock plus the controller's time zone (register "
                     "49), as solvane --clock host; or YYYY-MM-DDTHH:MM:SS, the site's local time")
        ->required();
    time->footer(kExitCodes);

    auto* site = app.add_subcommand(
        "site",
        "show the site, or set it: latitude, longitude and time zone; says what the controller "
        "kept, which holds across a restart (the main configuration keeps its plant's place and "
        "takes only the time zone)");
    std::string lat, lon, tz;
    site->add_option("LAT", lat, "latitude in degrees, north positive (-90 to 90)");
    site->add_option("LON", lon, "longitude in degrees, east positive (-180 to 180)");
    site->add_option("TZ", tz, "time zone in hours east of UTC (-12 to 12)");
    site->footer(kExitCodes);

    auto* log = app.add_subcommand("log", "read the event log, newest first");
    int from = 1, count = 20;
    bool csv = false, json = false;
    log->add_option("FROM", from, "first record number (1 is the newest)")->capture_default_str();
    log->add_option("COUNT", count, "how many records")->capture_default_str();
    log->add_flag("--csv", csv, "comma-separated values");
    log->add_flag("--json", json, "a JSON array");
    log->footer(kExitCodes);

    auto* relay = app.add_subcommand(
        "relay",
        "ask the controller at --addr to poll other controllers over its radio and "
        "pass their answers back (the field link only); prints one line per target: "
        "its address and the register values");
    std::string relay_targets;
    int relay_start = 0, relay_count = 1;
    relay->add_option("TARGETS", relay_targets, "addresses, e.g. 7,9,12-15 (at most 50)")
        ->required();
    relay->add_option("START", relay_start, "first register")->required();
    relay->add_option("COUNT", relay_count, "number of registers (1 to 120)")->required();
    relay->footer(kExitCodes);

    auto* update = app.add_subcommand(
        "update",
        "send a firmware image: start, wait for the erase, packets, missing list, resends, end; "
        "a progress bar with the rate and the time left goes to stderr. After a lost link, the "
        "same command with --resume sends only what the controller still lacks (within about "
        "half an hour, before the controller gives the transfer up)");
    UpdateArgs ua;
    update->add_option("IMAGE", ua.image, "the image file (padded with 0xFF to whole packets)")
        ->required();
    update
        ->add_option("--type", ua.type,
                     "device type of the image (default: the controller's own; 26: the device "
                     "on its data line)")
        ->check(CLI::Range(0, 0xFFFF));
    update->add_flag("--resume", ua.resume, "go on with an interrupted transfer of this image");
    update
        ->add_option("--erase-timeout", ua.erase_timeout,
                     "seconds to wait for the staging flash's erase")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    update
        ->add_option("--restart-timeout", ua.restart_timeout,
                     "seconds to wait after the end for the controller's restart into the image "
                     "(seen as a start-up record in its log)")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    update
        ->add_option("--gap", ua.gap,
                     "seconds between a reply and the next request (the controller hears its "
                     "own reply on the line and needs a quiet spell after it)")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    update->add_option("--state-file", ua.state_file,
                       "where the resume record is kept (default "
                       "$XDG_STATE_HOME/vanectl/update-PORT-ADDR)");
    update
        ->add_option("--all", ua.all.units,
                     "roll the image out to these controllers (e.g. 1-100): all start and erase "
                     "at once, the packets go once by broadcast, then each controller's missing "
                     "list and its resends, each one's end and its restart; one that fails is "
                     "reported and the others go on")
        ->excludes("--resume");
    update
        ->add_option("--broadcast-gap", ua.all.broadcast_gap,
                     "with --all: seconds between two broadcast packets (their time on the air "
                     "and the controllers' quiet spell before taking one)")
        ->check(CLI::Range(0.0, 60.0))
        ->capture_default_str();
    update
        ->add_option("--passes", ua.all.passes,
                     "with --all: passes over the controllers that failed the one before")
        ->check(CLI::Range(1, 10))
        ->capture_default_str();
    // Test hooks: a packet lost on the way, and a link lost after some packets.
    update->add_option("--drop-packet", ua.drop)->group("")->check(CLI::Range(0, 1499));
    update->add_option("--stop-after", ua.stop_after)->group("")->check(CLI::Range(0, 1500));
    update->footer(kExitCodes);

    auto* plot = app.add_subcommand(
        "plot",
        "draw a day from the program's --trace (and --world-trace) CSV with gnuplot: the "
        "elevation and the azimuth with their targets, measured and true angles and their "
        "faults marked; the tracking error against the dead band; the sun's elevation; the work "
        "mode as bands");
    std::string plot_trace, plot_world, plot_out, plot_title;
    double plot_dead_band = 0.2;
    plot->add_option("TRACE", plot_trace, "trace CSV of solvane --trace")->required();
    plot->add_option("--world", plot_world, "world trace CSV of solvane --world-trace");
    plot->add_option("-o,--output", plot_out, "PNG file to write")->required();
    plot->add_option("--title", plot_title,
                     "title of the picture (default: the trace's file name and date)");
    plot->add_option("--dead-band", plot_dead_band,
                     "the axes' dead band marked on the error panel, degrees (the tracking "
                     "accuracy, register 51)")
        ->check(CLI::Range(0.01, 10.0))
        ->capture_default_str();
    bool plot_field = false;
    double plot_at = -1;
    plot->add_flag("--field", plot_field,
                   "TRACE is a field trace (vanefield --field-trace): draw the field, each unit "
                   "where it stands coloured by its state");
    plot->add_option("--at", plot_at,
                     "with --field: the units as they stood at this simulated second (default: "
                     "the trace's last)")
        ->check(CLI::NonNegativeNumber);
    plot->footer(kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "vanectl: " << e.what() << " (see vanectl --help)\n";
        return kUsage;
    }
    if (*registers) return cmd_registers(filter, markdown);
    if (*plot && plot_field) {
        FieldSummary f;
        std::string err;
        bool bad_input = false;
        if (!plot_world.empty()) return usage("plot: --world draws a day, not a field");
        if (!render_field(plot_trace, plot_at, plot_out,
                          plot_title.empty() ? plot_trace : plot_title, &f, &err, &bad_input))
            return bad_input ? usage(err) : refused(err);
        std::printf("plot: %s (%zu units at %g s)\n", plot_out.c_str(), f.units, f.at);
        return kDone;
    }
    if (*plot) {
        DaySummary day;
        std::string err;
        bool bad_input = false;
        PlotStyle style;
        style.title = plot_title;
        style.trace_name = std::filesystem::path(plot_trace).filename().string();
        style.dead_band = plot_dead_band;
        if (!render_day(plot_trace, plot_world, plot_out, style, &day, &err, &bad_input))
            return bad_input ? usage(err) : refused(err);
        std::printf("plot: %s (%zu rows%s)\n", plot_out.c_str(), day.rows,
                    day.world_rows == 0 ? "" : ", with the world's true angles");
        return kDone;
    }
    if (s.options.port.empty()) return usage("--port is required (see vanectl --help)");
    if (port_kind(s.options.port) == PortKind::kModbusTcp && timeout_opt->count() == 0)
        s.options.timeout = kGatewayTimeout;
    if (int code = 0; run_field_command(field, s.options, retries_opt->count() > 0, &code))
        return code;
    if (*get) return cmd_get(s, get_names, raw);
    if (*set) return cmd_set(s, set_name, set_value);
    if (*status) return cmd_status(s, watch);
    if (*mode) return cmd_mode(s, mode_arg);
    if (*time) return cmd_time(s, time_arg);
    if (*site) return cmd_site(s, lat, lon, tz);
    if (*log) return cmd_log(s, from, count, csv, json);
    if (*relay) return cmd_relay(s, relay_targets, relay_start, relay_count);
    if (*update) return cmd_update(s, ua);
    return kUsage;
}
