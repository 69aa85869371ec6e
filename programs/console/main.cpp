// vaneconsole: the field console. A web page for a field's operator, on the master side: it
// speaks only the wire (a serial line, raw tcp:, or an mbtcp: gateway per channel), keeps the
// last state of every unit, and serves the map, the unit pages, the roll-out and a JSON API.
#include <CLI/CLI.hpp>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "programs/console/actions.h"
#include "programs/console/hub.h"
#include "programs/console/request.h"
#include "programs/console/store.h"
#include "programs/vanectl/field.h"
#include "programs/vanefield/layout.h"

namespace {

using namespace console;

// Set before any signal handler exists: the handlers are installed only after the bind, so
// on_signal always finds the server here.
httplib::Server* g_server = nullptr;

// Stopping the server makes listen_after_bind return in main, which then stops the pollers and
// joins any roll-out before exiting.
void on_signal(int) {
    if (g_server) g_server->stop();
}

// 32 random bytes, in hex.
bool random_token(std::string* out) {
    // If the 32 bytes cannot be read, this returns false and main stops with a message rather than
    // serving with a weak token.
    std::ifstream f("/dev/urandom", std::ios::binary);
    unsigned char b[32];
    if (!f.read(reinterpret_cast<char*>(b), sizeof b)) return false;
    static const char* hex = "0123456789abcdef";
    out->clear();
    // Each byte becomes two hex digits, high nibble first: 0xa7 gives "a7", so the token is always
    // 64 characters.
    for (unsigned char c : b) {
        out->push_back(hex[c >> 4]);
        out->push_back(hex[c & 15]);
    }
    return true;
}

// A token file is a secret: refused when anyone but its owner may read or write it.
bool read_token_file(const std::string& path, std::string* token, std::string* error) {
    // The mode is checked with stat before the file is opened. Any group or other permission bit
    // refuses it: 0640 is refused, 0600 and 0400 pass.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot read the token file " + path;
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *error = "the token file " + path + " may be read by others (chmod 600 it)";
        return false;
    }
    std::ifstream f(path);
    // Only the first line is read. Trailing carriage returns and spaces are trimmed, so a file
    // saved with CRLF endings still matches the header a client sends.
    std::getline(f, *token);
    while (!token->empty() && (token->back() == '\r' || token->back() == ' ')) token->pop_back();
    // The length is checked after trimming: a first line of 15 characters plus spaces is refused.
    if (token->size() < 16) {
        *error = "the token in " + path + " is shorter than 16 characters";
        return false;
    }
    return true;
}

// The extension is matched case-sensitively. Anything else, including no extension, is served as
// application/octet-stream.
std::string content_type(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

// Finds the program's own path through /proc/self/exe, so the default page directory does not
// depend on the working directory. If readlink fails, the relative name console-web is used.
std::string web_default() {
    char b[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is kept free and b[n] is set by hand.
    const ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return "console-web";
    b[n] = '\0';
    return (std::filesystem::path(b).parent_path() / "console-web").string();
}

// Every JSON answer carries no-store, so the page always fetches fresh state instead of a cached
// one.
void json_answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
    res.set_header("Cache-Control", "no-store");
}

void refuse(httplib::Response& res, const Refusal& r) {
    json_answer(res, r.status, error_json(r.message));
}

// The peer as address:port, the form the audit log records for every action.
std::string peer_of(const httplib::Request& req) {
    return req.remote_addr + ":" + std::to_string(req.remote_port);
}

// The raw path and query of the request line, before any decoding.
void split_target(const std::string& target, std::string* path, std::string* query) {
    // Works on the raw target, so a "?" hidden as %3F stays in the path. For example,
    // "/api/unit?unit=2:17" gives path "/api/unit" and query "unit=2:17". With no "?", substr(0,
    // npos) keeps the whole target as the path.
    const size_t q = target.find('?');
    *path = target.substr(0, q);
    *query = q == std::string::npos ? "" : target.substr(q + 1);
}

}  // namespace

// Parses the options, builds the store and its units, reads the token, opens the audit log and the
// page root, opens every channel with its poller, registers the routes, binds, and only then
// starts polling and serving. Any failure before serving exits with status 2.
int main(int argc, char** argv) {
    CLI::App app{
        "vaneconsole: the field console, a web page for the operator of a field of "
        "heliostat controllers",
        "vaneconsole"};
    std::vector<std::string> ports;
    std::string units_text, layout_path, listen = "127.0.0.1:8080", token_file, audit_path, web_dir,
                                         images_dir;
    // The gap's default is kept here, but gap_opt's count later tells whether --gap was actually
    // given.
    double timeout = 0, gap = master::kFieldGapSeconds, pause = 0, history_every = 60;
    int attempts = 2, baud = 115200, unreachable = 3, threads = 8;
    size_t history_samples = 1440;
    app.add_option("--port,-p", ports,
                   "a channel's master link, as vanectl's --port (serial device, tcp:HOST:PORT, "
                   "mbtcp:HOST:PORT); repeat it for one link per channel")
        ->required();
    app.add_option("--units", units_text,
                   "the addresses to poll on every channel (1-20,31); without it, the layout's");
    app.add_option("--layout", layout_path,
                   "a vanefield layout: the units, where they stand (the map) and their channel "
                   "(the n-th channel of the layout goes to the n-th --port)");
    app.add_option("--listen", listen, "HOST:PORT to serve on (default 127.0.0.1:8080)");
    app.add_option("--token-file", token_file,
                   "the actions' token, from a file only its owner can read (default: a random "
                   "token printed once at start-up)");
    app.add_option("--audit", audit_path, "the audit log (default ./vaneconsole-audit.log)");
    app.add_option("--web", web_dir, "the page's files (default: console-web beside the program)");
    app.add_option("--images", images_dir, "the directory roll-out images are taken from");
    // The roll-out options write straight into field's members. The store, the images directory,
    // the channels and the pollers are added to it below.
    Field field;
    app.add_option("--broadcast-gap", field.broadcast_gap,
                   "a roll-out's seconds between two broadcast packets (default 0.85)")
        ->check(CLI::Range(0.001, 60.0));
    app.add_option("--erase-timeout", field.erase_timeout,
                   "a roll-out's patience with the staging erase, seconds (default 600)")
        ->check(CLI::Range(1.0, 3600.0));
    app.add_option("--restart-timeout", field.restart_timeout,
                   "a roll-out's patience from the end until the restart, seconds (default 120)")
        ->check(CLI::Range(1.0, 3600.0));
    app.add_option("--passes", field.passes, "a roll-out's passes (default 1)")
        ->check(CLI::Range(1, 10));
    app.add_option("--timeout,-t", timeout,
                   "seconds to wait for an answer (default 1; 3 through an mbtcp: gateway)")
        ->check(CLI::Range(0.01, 60.0));
    app.add_option("--attempts", attempts, "attempts per unit and poll")->check(CLI::Range(1, 10));
    auto* gap_opt =
        app.add_option(
               "--gap", gap,
               "seconds of quiet air after each answer (default 0.25; 0 through an mbtcp: gateway, "
               "which leaves its own)")
            ->check(CLI::Range(0.0, 10.0));
    app.add_option("--pause", pause, "seconds between two poll cycles (default 0)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--baud,-b", baud, "baud rate of a serial port")->check(CLI::PositiveNumber);
    app.add_option("--unreachable-after", unreachable,
                   "cycles without an answer before a unit shows unreachable (default 3)")
        ->check(CLI::Range(1, 1000));
    app.add_option("--history-every", history_every,
                   "seconds between two samples of a unit's day plot (default 60)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--history", history_samples, "samples kept per unit (default 1440)")
        ->check(CLI::Range(1, 100000));
    app.add_option("--threads", threads, "HTTP worker threads (default 8)")
        ->check(CLI::Range(2, 64));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    // Every start-up failure prints one line on stderr and makes main return 2.
    auto fail = [](const std::string& m) {
        std::cerr << "vaneconsole: " << m << "\n";
        return 2;
    };

    // The field: its units from the layout or the list, a channel per port.
    Store store(unreachable, history_every, history_samples);
    field.store = &store;
    field.images_dir = images_dir;
    // The store gets one channel per --port, in the order given, so channel index n always means
    // the n-th port.
    for (const std::string& p : ports) store.add_channel(p);
    const int channels = static_cast<int>(ports.size());
    // Layout channel numbers are ranked: their distinct values are sorted, and the n-th smallest
    // goes to the n-th port. With layout channels 5 and 9 and two ports, 5 becomes 0 and 9 becomes
    // 1. With one port, the units on 9 are left out.
    if (!layout_path.empty()) {
        ::field::Layout layout;
        std::string error;
        if (!::field::load_layout(layout_path, &layout, &error)) return fail(error);
        std::vector<uint64_t> order;
        for (const auto& u : layout.units)
            if (std::find(order.begin(), order.end(), u.module.channel) == order.end())
                order.push_back(u.module.channel);
        std::sort(order.begin(), order.end());
        std::set<UnitId> seen;
        for (const auto& u : layout.units) {
            const int ch = static_cast<int>(
                std::find(order.begin(), order.end(), u.module.channel) - order.begin());
            if (ch >= channels) {
                std::cerr << "vaneconsole: " << u.name << " is on a channel without a --port; "
                          << "left out\n";
                continue;
            }
            const UnitId id{ch, u.address};
            // A second unit with the same channel and address is skipped with a warning, so the
            // first one in the layout keeps the map position.
            if (!seen.insert(id).second) {
                std::cerr << "vaneconsole: " << u.name << " shares its address with another unit "
                          << "of its channel; the map shows the first\n";
                continue;
            }
            // Layout units get their name, coordinates and true. Units added from --units get
            // their address as name, 0,0 and false.
            store.add_unit(id, u.name, u.x, u.y, true);
        }
    }
    // The --units list is added on every channel, but an address the layout already placed there
    // is skipped, so the layout's name and position win.
    if (!units_text.empty()) {
        std::vector<uint8_t> addresses;
        if (!master::parse_addresses(units_text, &addresses))
            return fail("--units: '" + units_text + "' is not a list of addresses like 1-20");
        for (int ch = 0; ch < channels; ++ch)
            for (uint8_t a : addresses)
                if (!store.has_unit({ch, a}))
                    store.add_unit({ch, a}, std::to_string(a), 0, 0, false);
    }
    if (store.units().empty()) return fail("no units: give --layout or --units");

    std::string token, error;
    bool token_given = !token_file.empty();
    // A token file is used when given. Otherwise a random token is made, which is printed only
    // once the server is bound.
    if (token_given ? !read_token_file(token_file, &token, &error) : !random_token(&token))
        return fail(token_given ? error : "cannot read /dev/urandom for a token");
    AuditLog audit;
    // Without --audit, the log is opened relative to the working directory, not beside the
    // program.
    if (!audit.open(audit_path.empty() ? "vaneconsole-audit.log" : audit_path, &error))
        return fail(error);
    if (web_dir.empty()) web_dir = web_default();
    std::error_code ec;
    // canonical follows links and fails on a missing directory. The resolved root is what every
    // static file is checked against later.
    const std::filesystem::path web_root = std::filesystem::canonical(web_dir, ec);
    if (ec) return fail("no page files in " + web_dir + " (--web)");

    for (int ch = 0; ch < channels; ++ch) {
        vanectl::LinkOptions o;
        o.port = ports[static_cast<size_t>(ch)];
        o.baud = baud;
        // One retry per request; the poller's own attempts come on top of this.
        o.retries = 1;
        // An explicit --timeout applies to every channel. Otherwise an mbtcp: gateway gets
        // kGatewayTimeout, and serial and tcp: links get 1 second.
        o.timeout = timeout > 0 ? timeout
                    : vanectl::port_kind(o.port) == vanectl::PortKind::kModbusTcp
                        ? vanectl::kGatewayTimeout
                        : 1.0;
        const bool gateway = vanectl::port_kind(o.port) == vanectl::PortKind::kModbusTcp;
        // A gateway channel gets no gap unless --gap was given explicitly, in which case that
        // value applies. Serial and tcp: channels always take gap.
        field.channels.push_back(
            std::make_unique<Channel>(o, gap_opt->count() == 0 && gateway ? 0.0 : gap));
        // Every link must open before the console serves, so the program never starts with a
        // channel it could not reach.
        if (!field.channels.back()->open(&error)) return fail(error);
        PollerOptions po;
        po.attempts = attempts;
        po.pause = pause;
        // The Poller keeps a reference to its Channel. Because the channels are held through
        // unique_ptr, growing field.channels does not move the Channel objects.
        field.pollers.push_back(std::make_unique<Poller>(*field.channels.back(), ch, store, po));
    }

    httplib::Server server;
    g_server = &server;
    // httplib calls this factory to make the pool that runs the handlers, with the chosen number
    // of workers, from 2 to 64.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Bodies past the actions' limit are refused by the handlers with a message; far larger
    // ones are cut off by the server before they are read whole.
    server.set_payload_max_length(kMaxBodyBytes * 4);
    // A body is filled in only when none is set yet, so a handler's own refusal keeps its message.
    // Statuses set by httplib itself, such as 413 past the payload limit or 404 for no route, get
    // a JSON error.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            const char* m = res.status == 413   ? "the body is too large"
                            : res.status == 404 ? "not found"
                                                : "the request was refused";
            json_answer(res, res.status, error_json(m));
        }
    });
    // Any exception thrown in a handler becomes a plain 500 JSON answer, whatever the exception
    // was.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            json_answer(res, 500, error_json("the console failed on this request"));
        });

    // The query of a request; a refusal when it does not read.
    auto query_of = [](const httplib::Request& req, std::map<std::string, std::string>* q) {
        std::string path, query;
        split_target(req.target, &path, &query);
        return parse_query(query, q);
    };
    // The unit a query names, when this console polls it.
    auto unit_of = [&](std::map<std::string, std::string>& q) -> std::optional<UnitId> {
        // q["unit"] inserts an empty value when the name is missing. parse_unit_id refuses that,
        // so a missing unit is answered with 404, as is an unknown one.
        const auto id = parse_unit_id(q["unit"], channels);
        if (!id || !store.has_unit(*id)) return std::nullopt;
        return id;
    };

    server.Get("/api/field", [&](const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> q;
        if (auto r = query_of(req, &q)) return refuse(res, *r);
        // The version is compared as text: since=7 gets the short unchanged answer when the store
        // is at 7, but since=007 gets the full field.
        if (auto it = q.find("since");
            it != q.end() && it->second == std::to_string(store.version()))
            return json_answer(res, 200, "{\"unchanged\":true,\"version\":" + it->second + "}");
        json_answer(res, 200, store.field_json(wall_now()));
    });
    server.Get("/api/unit", [&](const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> q;
        if (auto r = query_of(req, &q)) return refuse(res, *r);
        const auto id = unit_of(q);
        if (!id) return refuse(res, {404, "no unit '" + q["unit"] + "' on this console"});
        // The unit is marked as watched at this time before its JSON is built. unit_json is
        // dereferenced directly because unit_of has already checked that the store has the unit.
        store.watch(*id, wall_now());
        json_answer(res, 200, *store.unit_json(*id, wall_now()));
    });
    server.Get("/api/log", [&](const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> q;
        if (auto r = query_of(req, &q)) return refuse(res, *r);
        const auto id = unit_of(q);
        if (!id) return refuse(res, {404, "no unit '" + q["unit"] + "' on this console"});
        int page = 0;
        if (q.count("page")) {
            const std::string& p = q["page"];
            // At most four digits, so stoi cannot overflow. Pages above 6552 are refused here
            // before the link is used.
            if (p.empty() || p.size() > 4 ||
                !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return refuse(res, {400, "'page' is a number from 0"});
            page = std::stoi(p);
            if (page > 6552) return refuse(res, {400, "the log holds no such page"});
        }
        std::string err;
        // The page is read from the unit through its channel. A failure is reported as 502, with
        // the link's message.
        const auto body = read_log_page(field, *id, page, &err);
        if (!body) return refuse(res, {502, err});
        json_answer(res, 200, *body);
    });
    server.Get("/api/rollout", [&](const httplib::Request&, httplib::Response& res) {
        json_answer(res, 200, store.rollout_json());
    });
    // Makes one handler per action kind. kind is copied into the lambda; everything else is
    // captured by reference to main's locals, which outlive the server because listen_after_bind
    // returns before main ends.
    auto action = [&](const std::string& kind) {
        return [&, kind](const httplib::Request& req, httplib::Response& res) {
            const std::string peer = peer_of(req);
            // The checks run in order: origin, then token, then body, then units. Each refusal is
            // written to the audit log with the peer and kind, but never the token itself.
            if (auto r = check_same_origin(req.get_header_value("Origin"),
                                           req.get_header_value("Sec-Fetch-Site"),
                                           req.get_header_value("Host"))) {
                audit.write(peer, kind, "refused: " + r->message);
                return refuse(res, *r);
            }
            if (auto r = check_token(req.get_header_value("X-Console-Token"), token)) {
                audit.write(peer, kind, "refused: " + r->message);
                return refuse(res, *r);
            }
            Action a;
            if (auto r = parse_action(kind, req.body, channels, &a)) {
                audit.write(peer, kind, "refused: " + r->message);
                return refuse(res, *r);
            }
            // parse_action already limits units to existing channels and valid addresses, but only
            // the store knows which of them this console polls.
            for (const UnitId& u : a.units)
                if (!store.has_unit(u)) {
                    const Refusal r{404, "no unit " + unit_id_text(u) + " on this console"};
                    audit.write(peer, kind, "refused: " + r.message);
                    return refuse(res, r);
                }
            std::vector<uint8_t> addresses;
            // The audit text is built from the parsed action, for example "mode tracking
            // units=1,2:17" or "ack units=all".
            std::string what = kind;
            if (a.kind == Action::Kind::kMode) what += " " + a.mode_name;
            std::string names;
            for (const UnitId& u : a.units) names += (names.empty() ? "" : ",") + unit_id_text(u);
            what += " units=" + (a.all ? std::string("all") : names);
            // A mode change and an acknowledgement run here. A roll-out is only started, and its
            // progress is read through /api/rollout.
            ActionResult result = a.kind == Action::Kind::kMode          ? run_mode(field, a)
                                  : a.kind == Action::Kind::kAcknowledge ? run_acknowledge(field, a)
                                                                         : start_rollout(field, a);
            audit.write(peer, what, std::to_string(result.status) + " " + result.summary);
            json_answer(res, result.status, result.json);
        };
    };
    // For each kind, POST runs the action and GET, PUT and DELETE get 405 with an Allow header.
    // These are registered before the catch-all GET, and httplib tries a method's handlers in
    // registration order, so GET /api/mode never reaches the file handler.
    for (const char* kind : {"mode", "ack", "rollout"}) {
        server.Post(std::string("/api/") + kind, action(kind));
        // State changes are POST only.
        auto wrong = [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", "POST");
            json_answer(res, 405, error_json("this action is POST only"));
        };
        server.Get(std::string("/api/") + kind, wrong);
        server.Put(std::string("/api/") + kind, wrong);
        server.Delete(std::string("/api/") + kind, wrong);
    }
    // Serves the page's files for any other GET path.
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::string path, query, rel;
        split_target(req.target, &path, &query);
        // An unknown /api/ path gets a JSON 404 instead of a file lookup.
        if (path.rfind("/api/", 0) == 0) return refuse(res, {404, "no such API"});
        if (auto r = resolve_static_path(path, &rel)) return refuse(res, *r);
        // The resolved file must still lie under the root once links are followed.
        const std::filesystem::path file = std::filesystem::weakly_canonical(web_root / rel, ec);
        // The root is compared with a trailing slash, so a sibling directory whose name starts
        // with the root's name does not pass the prefix test.
        const std::string f = file.string(), root = web_root.string() + "/";
        if (ec || f.compare(0, root.size(), root) != 0 ||
            !std::filesystem::is_regular_file(file, ec))
            return refuse(res, {404, "no such file"});
        // The whole file is read into memory and sent with a type chosen from its extension.
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        res.set_content(s.str(), content_type(f).c_str());
        res.set_header("Cache-Control", "no-store");
    });

    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return fail("--listen is HOST:PORT");
    const std::string host = listen.substr(0, colon);
    int port = 0;
    try {
        port = std::stoi(listen.substr(colon + 1));
    } catch (...) {
        return fail("--listen is HOST:PORT");
    }
    // Port 0 lets the system choose a port. The chosen port is the one printed below.
    if (port == 0) {
        port = server.bind_to_any_port(host.c_str());
    } else if (!server.bind_to_port(host.c_str(), port)) {
        port = -1;
    }
    if (port <= 0) return fail("cannot listen on " + listen);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // With SIGPIPE ignored, writing to a client that has closed its connection gives an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // Polling starts only after the bind has succeeded, so a console that cannot listen never
    // touches the links.
    for (auto& p : field.pollers) p->start();
    // The token once, on stdout only: neither the audit log nor any answer carries it.
    std::printf("vaneconsole: http://%s:%d/ (%zu units on %d channel%s)\n", host.c_str(), port,
                store.units().size(), channels, channels == 1 ? "" : "s");
    if (!token_given) std::printf("vaneconsole: token %s\n", token.c_str());
    std::fflush(stdout);
    // Blocks until on_signal stops the server. After that, the pollers are stopped and any running
    // roll-out is joined before exiting.
    server.listen_after_bind();
    for (auto& p : field.pollers) p->stop();
    join_rollout();
    return 0;
}
