// Endpoints and the scripted master of a hosted board's serial links. Endpoints are polled from
// a host event every millisecond of virtual time; a script sends its frames at exact virtual
// instants and prints each reply with the virtual time its first byte came in.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/host/machine.h"
#include "programs/host/endpoint.h"
#include "programs/host/gateway.h"
#include "programs/host/links.h"
#include "programs/master/crc16.h"
#include "programs/master/wire.h"

namespace host {

namespace {

using Link = size_t;
std::vector<SerialLink> g_links;

// A master's bytes are looked for every virtual millisecond, but the endpoints are read at most
// once per wall-clock millisecond: at full speed a real master cannot tell the difference, and
// the board does not spend its time in system calls.
constexpr uint64_t kPollUs = 1000;
constexpr int64_t kWallPollNs = 1000000;
constexpr uint64_t kReplyGapUs = 5000;
// The board's bytes to a raw endpoint go to the keeper at most once per virtual millisecond.
constexpr uint64_t kSendBatchUs = 1000;
// A new master on a tcp: endpoint starts on a clean line. When the one before it spoke last (a
// request or half of one, perhaps unanswered), the new one's bytes wait until that much after
// the old one's last byte: longer than the controller takes to end a frame by silence (seven
// polls of 30 ms) after the slowest line (a 300-byte frame at 9600 bit/s) has carried it, and
// to begin its reply. What the board sends meanwhile, and until its reply has been silent for
// kReplyGapUs, was meant for the master that left and is dropped.
constexpr uint64_t kHandOverUs = 1000000;
constexpr uint32_t kMaxHeldBytes = 2048;

struct Action {
    uint64_t at_us;
    Link link;
    std::vector<uint8_t> bytes;
    bool world = false;  // a world action instead of a frame
    uint32_t world_id = 0;
    std::string words;
    bool verb = false;  // the words begin with one of the world's other verbs
    // `expect PATTERN`: the reply's first bytes, -1 for `??` (any byte); `expect none`: no
    // reply at all.
    bool expect = false;
    std::vector<int> pattern;
};

// An expectation waits for the first reply on its link after its send, at most this long.
constexpr uint64_t kExpectTimeoutUs = 1000000;

// Expectations outlive a reset of the board: one whose reply the reset cut off still fails.
struct ExpectState {
    uint32_t checked;
    uint32_t failed;
    struct Pending {
        uint32_t action_plus_one;  // 0: none
        uint64_t deadline_us;
    } pending[kMaxSerialLinks];
};
ExpectState& expect_state() {
    return persistent<ExpectState>("script-expectations");
}

const ScriptWorld* g_world = nullptr;

// The line of a raw endpoint as its masters come and go. It lives with the world: the master's
// number goes on across a reset of the board, as does a hand-over under way (the new master's
// first bytes held back).
struct RawLine {
    uint32_t master;  // the present master's number (0 before any, and on a terminal)
    uint8_t handing_over;
    uint64_t clear_at_us;  // the end of the hand-over
    uint64_t last_master_us;
    uint64_t last_board_us;
    uint32_t held_len;
    uint8_t held[kMaxHeldBytes];
};
RawLine& raw_line(Link link) {
    char name[32];
    std::snprintf(name, sizeof name, "raw-line-%zu", link);
    return persistent<RawLine>(name);
}

struct Collector {
    uint8_t buf[1024];
    uint32_t len;
    uint64_t first_us, last_us;
    bool pending;
};

Endpoint g_endpoints[kMaxSerialLinks];
std::vector<uint8_t> g_to_keeper[kMaxSerialLinks];  // raw bytes not yet passed on
std::vector<Action> g_script;
FILE* g_script_out = nullptr;
bool g_script_owned = false;
Collector g_collect[kMaxSerialLinks];

void print_frame(uint64_t at, Link link, const char* dir, const uint8_t* b, uint32_t n) {
    if (!g_script_out) return;
    std::fprintf(g_script_out, "@%llu.%06llu %s %s", static_cast<unsigned long long>(at / 1000000),
                 static_cast<unsigned long long>(at % 1000000), g_links[link].name.c_str(), dir);
    for (uint32_t i = 0; i < n; ++i) std::fprintf(g_script_out, " %02X", b[i]);
    std::fputc('\n', g_script_out);
    std::fflush(g_script_out);
}

std::string pattern_text(const std::vector<int>& p) {
    std::string t;
    char b[4];
    for (int v : p) {
        std::snprintf(b, sizeof b, "%02X", v);
        t += (t.empty() ? "" : " ") + (v < 0 ? std::string("??") : std::string(b));
    }
    return t;
}

// The outcome of the expectation pending on `link`: a reply (`n` bytes), or none (null).
void check_expectation(Link link, const uint8_t* reply, uint32_t n) {
    ExpectState& st = expect_state();
    ExpectState::Pending& p = st.pending[link];
    if (p.action_plus_one == 0) return;
    const Action& a = g_script[p.action_plus_one - 1];
    p.action_plus_one = 0;
    bool ok;
    std::string why;
    if (a.pattern.empty()) {
        ok = reply == nullptr;
        why = "wanted no reply";
    } else {
        ok = reply != nullptr && n >= a.pattern.size();
        for (size_t i = 0; ok && i < a.pattern.size(); ++i)
            ok = a.pattern[i] < 0 || a.pattern[i] == reply[i];
        why = "wanted " + pattern_text(a.pattern);
    }
    if (!ok && reply == nullptr)
        why += ", no reply within 1 s";
    else if (!ok)
        why += ", got " + pattern_text(std::vector<int>(reply, reply + n));
    ++st.checked;
    if (!ok) ++st.failed;
    if (!g_script_out) return;
    const uint64_t at = now_us();
    std::fprintf(g_script_out, "@%llu.%06llu %s expect %s\n",
                 static_cast<unsigned long long>(at / 1000000),
                 static_cast<unsigned long long>(at % 1000000), g_links[link].name.c_str(),
                 ok ? "ok" : ("FAILED (" + why + ")").c_str());
    std::fflush(g_script_out);
}

void expectation_due(void* ctx) {
    const Link link = reinterpret_cast<uintptr_t>(ctx);
    const ExpectState::Pending& p = expect_state().pending[link];
    if (p.action_plus_one == 0 || now_us() < p.deadline_us) return;
    check_expectation(link, nullptr, 0);
}

void collector_flush(void* ctx) {
    Link link = reinterpret_cast<uintptr_t>(ctx);
    Collector& c = g_collect[link];
    uint64_t due = c.last_us + kReplyGapUs;
    if (now_us() < due) {
        schedule_event(due, collector_flush, ctx);
        return;
    }
    c.pending = false;
    print_frame(c.first_us, link, "<", c.buf, c.len);
    check_expectation(link, c.buf, c.len);
    c.len = 0;
}

void send_to_keeper(void* ctx) {
    const Link link = reinterpret_cast<uintptr_t>(ctx);
    std::vector<uint8_t>& out = g_to_keeper[link];
    if (!out.empty())
        g_endpoints[link].send(ChannelKind::kBytes, raw_line(link).master, out.data(),
                               static_cast<int>(out.size()));
    out.clear();
}

void send_all_to_keeper(int) {
    for (Link l = 0; l < g_links.size(); ++l)
        if (!g_to_keeper[l].empty()) send_to_keeper(reinterpret_cast<void*>(l));
}

void to_master(Link link, uint8_t byte) {
    if (g_endpoints[link].kind() == EndpointSpec::kMbtcp) {
        gateway_byte(link, byte);
    } else if (g_endpoints[link].kind() == EndpointSpec::kTcp && raw_line(link).handing_over) {
        // For the master that left: dropped, and the hand-over waits for the end of it.
        RawLine& r = raw_line(link);
        r.last_board_us = now_us();
        r.clear_at_us = std::max(r.clear_at_us, now_us() + kReplyGapUs);
    } else if (g_endpoints[link].active()) {
        if (g_endpoints[link].kind() == EndpointSpec::kTcp) raw_line(link).last_board_us = now_us();
        if (g_to_keeper[link].empty())
            schedule_event(now_us() + kSendBatchUs, send_to_keeper,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(link)));
        g_to_keeper[link].push_back(byte);
    }
    if (!g_script_out) return;
    Collector& c = g_collect[link];
    if (c.len == 0) c.first_us = now_us();
    if (c.len < sizeof c.buf) c.buf[c.len++] = byte;
    c.last_us = now_us();
    if (!c.pending) {
        c.pending = true;
        schedule_event(c.last_us + kReplyGapUs, collector_flush,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(link)));
    }
}

void from_master(Link link, const uint8_t* b, uint32_t n) {
    if (link < g_links.size() && g_links[link].to_board) g_links[link].to_board(b, n);
}

// The end of a hand-over, once the line has been clear long enough: the new master's bytes
// held meanwhile go on the line.
void hand_over_due(void* ctx) {
    const Link link = reinterpret_cast<uintptr_t>(ctx);
    RawLine& r = raw_line(link);
    if (!r.handing_over) return;
    if (now_us() < r.clear_at_us) {
        schedule_event(r.clear_at_us, hand_over_due, ctx);
        return;
    }
    r.handing_over = 0;
    const uint32_t n = r.held_len;
    r.held_len = 0;
    if (n > 0) {
        r.last_master_us = now_us();
        from_master(link, r.held, n);
    }
}

// A new master on a tcp: endpoint. What the board has not yet passed on is the old master's.
void new_master(Link link, uint32_t master) {
    RawLine& r = raw_line(link);
    r.master = master;
    g_to_keeper[link].clear();
    const uint64_t clear_at = r.last_master_us > r.last_board_us && r.last_master_us > 0
                                  ? r.last_master_us + kHandOverUs
                                  : r.last_board_us + kReplyGapUs;
    r.held_len = 0;
    if (clear_at <= now_us()) {
        r.handing_over = 0;
        return;
    }
    r.handing_over = 1;
    r.clear_at_us = clear_at;
    schedule_event(clear_at, hand_over_due, reinterpret_cast<void*>(static_cast<uintptr_t>(link)));
}

// A master's bytes from the keeper: on a tcp: endpoint only the present master's, held back
// while the line is handed over to it.
void from_keeper(Link link, uint32_t master, const uint8_t* b, uint32_t n) {
    if (g_endpoints[link].kind() == EndpointSpec::kTcp) {
        RawLine& r = raw_line(link);
        if (master != r.master) return;
        if (r.handing_over) {
            const uint32_t room = kMaxHeldBytes - r.held_len;
            const uint32_t take = n < room ? n : room;
            std::memcpy(r.held + r.held_len, b, take);
            r.held_len += take;
            return;
        }
        r.last_master_us = now_us();
    }
    from_master(link, b, n);
}

// A gateway request held until its line was quiet.
std::vector<uint8_t> g_held_request[kMaxSerialLinks];
void held_request_due(void* ctx) {
    const Link link = reinterpret_cast<uintptr_t>(ctx);
    std::vector<uint8_t> f = std::move(g_held_request[link]);
    g_held_request[link].clear();
    if (!f.empty()) from_master(link, f.data(), static_cast<uint32_t>(f.size()));
}

void poll(void*) {
    static timespec last{};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t since = (now.tv_sec - last.tv_sec) * 1000000000LL + (now.tv_nsec - last.tv_nsec);
    if (since < kWallPollNs) {
        schedule_event(now_us() + kPollUs, poll, nullptr);
        return;
    }
    last = now;
    uint8_t buf[kChannelMaxBytes];
    for (Link l = 0; l < g_links.size(); ++l) {
        ChannelKind kind;
        uint32_t seq = 0;
        int n = 0;
        // What came meanwhile, in order; a gateway request waits until the one before is done.
        while (g_endpoints[l].receive(&kind, &seq, buf, &n)) {
            if (kind == ChannelKind::kMaster) {
                new_master(l, seq);
            } else if (kind == ChannelKind::kRequest) {
                const uint64_t at = gateway_request(l, seq, buf, static_cast<uint32_t>(n));
                if (n > 0 && at > now_us()) {
                    // The line is not quiet yet: the request waits (the keeper sends the next
                    // one only once this one is answered).
                    g_held_request[l].assign(buf, buf + n);
                    schedule_event(at, held_request_due,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(l)));
                } else if (n > 0) {
                    from_master(l, buf, static_cast<uint32_t>(n));
                }
            } else if (n > 0) {
                from_keeper(l, seq, buf, static_cast<uint32_t>(n));
            }
        }
    }
    schedule_event(now_us() + kPollUs, poll, nullptr);
}

// One action is scheduled at a time, the next one when it has run.
void run_action(void* ctx) {
    const size_t i = reinterpret_cast<uintptr_t>(ctx);
    const Action& a = g_script[i];
    if (a.world) {
        g_world->apply(a.world_id);
        if (g_script_out) {
            std::fprintf(g_script_out, "@%llu.%06llu %s%s\n",
                         static_cast<unsigned long long>(now_us() / 1000000),
                         static_cast<unsigned long long>(now_us() % 1000000),
                         a.verb ? "" : "world ", a.words.c_str());
            std::fflush(g_script_out);
        }
    } else {
        print_frame(now_us(), a.link, ">", a.bytes.data(), static_cast<uint32_t>(a.bytes.size()));
        // An expectation still open on the link has had its chance.
        check_expectation(a.link, nullptr, 0);
        if (a.expect) {
            expect_state().pending[a.link] = {static_cast<uint32_t>(i + 1),
                                              now_us() + kExpectTimeoutUs};
            schedule_event(now_us() + kExpectTimeoutUs, expectation_due,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(a.link)));
        }
        from_master(a.link, a.bytes.data(), static_cast<uint32_t>(a.bytes.size()));
    }
    if (i + 1 < g_script.size())
        schedule_event(g_script[i + 1].at_us, run_action, reinterpret_cast<void*>(i + 1));
}

bool is_world_verb(const char* word) {
    if (!g_world->verbs) return false;
    const std::string verbs = std::string(" ") + g_world->verbs + " ";
    return verbs.find(std::string(" ") + word + " ") != std::string::npos;
}

bool load_script(const std::string& path, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        *error = "cannot read the script " + path + ": " + std::strerror(errno);
        return false;
    }
    char line[4096];
    int lineno = 0;
    bool ok = true;
    while (ok && std::fgets(line, sizeof line, f)) {
        ++lineno;
        std::string s = line;
        auto hash = s.find('#');
        if (hash != std::string::npos) s.resize(hash);
        while (!s.empty() &&
               (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
            s.pop_back();
        size_t i = s.find_first_not_of(" \t");
        if (i == std::string::npos) continue;
        auto bad = [&](const std::string& why) {
            std::string names;
            for (const SerialLink& l : g_links) names += (names.empty() ? "" : "|") + l.name;
            *error = path + ":" + std::to_string(lineno) + ": " + why + " (a line is @SECONDS " +
                     names + " HEX... [nocrc] [expect PATTERN|none]" +
                     (g_world ? std::string(" or @SECONDS world ACTION") +
                                    (g_world->verbs
                                         ? std::string(" or @SECONDS ") + g_world->verbs + " ..."
                                         : "")
                              : "") +
                     ")";
            ok = false;
        };
        if (s[i] != '@') {
            bad("expected @SECONDS");
            break;
        }
        char* end = nullptr;
        errno = 0;
        double t = std::strtod(s.c_str() + i + 1, &end);
        if (errno != 0 || end == s.c_str() + i + 1 || !(t >= 0) || t > 366.0 * 86400 * 100) {
            bad("bad time");
            break;
        }
        char port[16] = {};
        int used = 0;
        if (std::sscanf(end, " %15s%n", port, &used) != 1) {
            bad("missing port");
            break;
        }
        Action a;
        a.at_us = static_cast<uint64_t>(t * 1e6 + 0.5);
        const bool verb = g_world && is_world_verb(port);
        if (g_world && (std::strcmp(port, "world") == 0 || verb)) {
            std::string words = end + used, why;
            words.erase(0, words.find_first_not_of(" \t"));
            if (verb) words = std::string(port) + " " + words;
            if (!g_world->parse(words, &a.world_id, &why)) {
                bad(why + "; a world action is " + g_world->usage);
                break;
            }
            a.world = true;
            a.verb = verb;
            a.words = words;
            g_script.push_back(std::move(a));
            continue;
        }
        int link = -1;
        for (Link l = 0; l < g_links.size(); ++l)
            if (g_links[l].name == port) link = static_cast<int>(l);
        if (link < 0) {
            std::string known;
            for (const auto& l : g_links) known += (known.empty() ? "" : ", ") + l.name;
            if (g_world) known += ", world";
            bad(std::string("unknown port '") + port + "' (the ports here: " + known +
                "; a test line of portvane is one once --line NAME=DEVICE wires it)");
            break;
        }
        a.link = static_cast<Link>(link);
        // HEX... [nocrc] [expect PATTERN|none]: the bytes in pairs (spaced or not), then the
        // words.
        std::vector<std::string> words;
        {
            std::string rest = end + used;
            size_t p = 0;
            while ((p = rest.find_first_not_of(" \t", p)) != std::string::npos) {
                size_t q = rest.find_first_of(" \t", p);
                words.push_back(rest.substr(p, q == std::string::npos ? q : q - p));
                p = q;
            }
        }
        auto hex_pairs = [&](size_t from, size_t to, std::vector<int>* out, bool wildcards) {
            std::string hex;
            for (size_t w = from; w < to; ++w) hex += words[w];
            if (hex.size() % 2 != 0) {
                bad("the bytes must be whole hex pairs");
                return false;
            }
            for (size_t k = 0; k < hex.size(); k += 2) {
                if (wildcards && hex.compare(k, 2, "??") == 0) {
                    out->push_back(-1);
                    continue;
                }
                int hi = master::hex_digit(hex[k]), lo = master::hex_digit(hex[k + 1]);
                if (hi < 0 || lo < 0) {
                    bad("not a hex byte: '" + hex.substr(k, 2) + "'");
                    return false;
                }
                out->push_back(hi << 4 | lo);
            }
            return true;
        };
        size_t w = 0;
        while (w < words.size() && words[w] != "nocrc" && words[w] != "expect") ++w;
        std::vector<int> bytes;
        if (w == 0) {
            bad(std::string("no bytes to send on '") + port + "'");
            break;
        }
        if (!hex_pairs(0, w, &bytes, false)) break;
        bool crc = true;
        if (w < words.size() && words[w] == "nocrc") {
            crc = false;
            ++w;
        }
        if (w < words.size() && words[w] == "expect") {
            a.expect = true;
            ++w;
            if (w == words.size()) {
                bad("expect needs the reply's first bytes (?? for any byte) or none");
                break;
            }
            if (!(words[w] == "none" && w + 1 == words.size()) &&
                !hex_pairs(w, words.size(), &a.pattern, true))
                break;
            w = words.size();
        }
        if (w < words.size()) {
            bad("unexpected '" + words[w] + "' after the bytes (nocrc and expect come last)");
            break;
        }
        for (int b : bytes) a.bytes.push_back(static_cast<uint8_t>(b));
        if (a.bytes.size() > (crc ? 298u : 300u)) {
            bad("a frame holds at most 300 bytes, its CRC included");
            break;
        }
        if (crc) {
            uint16_t c = master::crc16(a.bytes.data(), a.bytes.size());
            a.bytes.push_back(static_cast<uint8_t>(c & 0xFF));
            a.bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        g_script.push_back(std::move(a));
    }
    std::fclose(f);
    std::stable_sort(g_script.begin(), g_script.end(),
                     [](const Action& x, const Action& y) { return x.at_us < y.at_us; });
    return ok;
}

}  // namespace

void serial_link_sink(void* ctx, uint8_t byte) {
    to_master(reinterpret_cast<uintptr_t>(ctx), byte);
}

void* serial_link_ctx(size_t index) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
}

bool serial_links_open(const std::vector<SerialLink>& links, const std::string& script_path,
                       const std::string& script_log_path, std::string* error,
                       const ScriptWorld* world) {
    g_world = world;
    if (links.size() > kMaxSerialLinks) {
        *error = "too many serial links";
        return false;
    }
    g_links = links;
    for (Link l = 0; l < g_links.size(); ++l) {
        EndpointSpec spec;
        std::string why;
        if (!parse_endpoint(g_links[l].endpoint, &spec, &why) || !g_endpoints[l].open(spec, &why)) {
            *error = g_links[l].option + ": " + why;
            serial_links_close();
            return false;
        }
        // Nothing asks who a master is: whoever reaches the port is one.
        if ((spec.kind == EndpointSpec::kTcp || spec.kind == EndpointSpec::kMbtcp) &&
            !endpoint_is_loopback(spec)) {
            const bool every = spec.host == "0.0.0.0" || spec.host == "::";
            std::fprintf(stderr,
                         "%s: %s: warning: %s listens on %s; anyone who can reach it is a "
                         "master with no password asked: they can write work modes and "
                         "settings, restart the board, or start a firmware update that leaves "
                         "the controller deaf for minutes while it erases its staging flash "
                         "(the loopback address, the default, keeps the network out)\n",
                         program_invocation_short_name, g_links[l].option.c_str(),
                         g_links[l].endpoint.c_str(),
                         every ? "every address of this host"
                               : ("the network address " + spec.host).c_str());
        }
    }
    if (!script_path.empty()) {
        if (!load_script(script_path, error)) {
            serial_links_close();
            return false;
        }
        if (!script_log_path.empty()) {
            g_script_out = std::fopen(script_log_path.c_str(), "w");
            if (!g_script_out) {
                *error =
                    "cannot write the script log " + script_log_path + ": " + std::strerror(errno);
                serial_links_close();
                return false;
            }
            g_script_owned = true;
        } else {
            g_script_out = stdout;
        }
    }
    std::string names[kMaxSerialLinks];
    for (Link l = 0; l < g_links.size(); ++l) names[l] = g_links[l].option;
    if (!start_endpoint_keeper(g_endpoints, names, g_links.size(), program_invocation_short_name,
                               error)) {
        serial_links_close();
        return false;
    }
    return true;
}

void serial_links_attach() {
    for (auto& c : g_collect) c = Collector{};
    bool any = false;
    for (Link l = 0; l < g_links.size(); ++l) {
        any = any || g_endpoints[l].active();
        g_to_keeper[l].clear();
        if (g_endpoints[l].kind() == EndpointSpec::kMbtcp) gateway_attach(l, &g_endpoints[l]);
        // A hand-over cut by the reset goes on to its end.
        if (raw_line(l).handing_over)
            schedule_event(std::max(raw_line(l).clear_at_us, now_us()), hand_over_due,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(l)));
    }
    if (any) {
        schedule_event(now_us() + kPollUs, poll, nullptr);
        at_board_exit(send_all_to_keeper);
    }
    // An expectation whose reply a reset cut off runs out as it would have.
    for (Link l = 0; l < g_links.size(); ++l)
        if (expect_state().pending[l].action_plus_one != 0)
            schedule_event(expect_state().pending[l].deadline_us, expectation_due,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(l)));
    // Frames before this boot were carried out by an earlier one; the world's actions are
    // state, and the world as they left it is rebuilt.
    for (const Action& a : g_script)
        if (a.world && a.at_us < now_us()) g_world->apply(a.world_id);
    for (size_t i = 0; i < g_script.size(); ++i) {
        if (g_script[i].at_us >= now_us()) {
            schedule_event(g_script[i].at_us, run_action, reinterpret_cast<void*>(i));
            break;
        }
    }
}

std::vector<std::pair<uint64_t, uint32_t>> script_world_actions() {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const Action& a : g_script)
        if (a.world) out.emplace_back(a.at_us, a.world_id);
    return out;
}

bool script_expectations(uint32_t* checked, uint32_t* failed) {
    bool any = false;
    for (const Action& a : g_script) any = any || a.expect;
    const ExpectState& st = expect_state();
    *checked = st.checked;
    *failed = st.failed;
    return any;
}

int script_outcome(const char* program, int code) {
    uint32_t checked = 0, failed = 0;
    if (!script_expectations(&checked, &failed)) return code;
    if (failed == 0) return code;
    std::fprintf(stderr, "%s: %u of %u script expectations failed (see the script's log)\n",
                 program, failed, checked);
    return code == 0 ? 1 : code;
}

std::vector<std::pair<std::string, std::string>> serial_link_descriptions() {
    std::vector<std::pair<std::string, std::string>> out;
    for (Link l = 0; l < g_links.size(); ++l)
        out.emplace_back(g_links[l].name, g_endpoints[l].description());
    return out;
}

void serial_links_close() {
    stop_endpoint_keeper();
    for (Endpoint& e : g_endpoints) e.close();
    if (g_script_owned && g_script_out) std::fclose(g_script_out);
    g_script_out = nullptr;
    g_script_owned = false;
}

}  // namespace host
