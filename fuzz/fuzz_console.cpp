// The field console's request handling: whatever a client sends, each function answers or
// refuses, and what it takes keeps its promises. Byte 0 chooses the function, the rest is the
// input:
//   0  a static file's request path: a taken path is plain segments under the directory
//   1  a query string: every value taken decodes to no NUL
//   2  an action's body (byte 1 chooses mode, ack or rollout): a taken action names units of
//      the two channels given, each once, and a console mode
//   3  the Origin, Sec-Fetch-Site and Host headers, split at newlines
//   4  a unit's name
//   5  a token against a fixed one: only the same bytes pass
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "programs/console/request.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace console;
    switch (data[0] % 6) {
        case 0: {
            std::string rel;
            if (!resolve_static_path(in, &rel)) {
                check(!rel.empty() && rel.front() != '/' && rel.back() != '/' &&
                      rel.find("//") == std::string::npos && rel.find('\\') == std::string::npos &&
                      rel.find('%') == std::string::npos);
                for (char c : rel) check(c > ' ' && c < 127);
                // No segment climbs or hides: "a..b" is a name, "." and ".." are not.
                for (size_t p = 0; p < rel.size(); p = rel.find('/', p) + 1) {
                    check(rel[p] != '.');
                    if (rel.find('/', p) == std::string::npos) break;
                }
            } else {
                check(rel.empty());
            }
            break;
        }
        case 1: {
            std::map<std::string, std::string> q;
            if (!parse_query(in, &q))
                for (const auto& [k, v] : q)
                    check(!k.empty() && k.find('\0') == std::string::npos &&
                          v.find('\0') == std::string::npos);
            break;
        }
        case 2: {
            if (in.empty()) return 0;
            static const char* kinds[] = {"mode", "ack", "rollout"};
            Action a;
            const auto r =
                parse_action(kinds[static_cast<uint8_t>(in[0]) % 3], in.substr(1), 2, &a);
            if (r) {
                check(r->status >= 400 && r->status < 500 && !r->message.empty());
                error_json(r->message);  // any bytes of the body in the message
            } else {
                std::set<UnitId> seen;
                for (const UnitId& u : a.units)
                    check(u.channel >= 0 && u.channel < 2 && u.address >= 1 && u.address <= 254 &&
                          seen.insert(u).second);
                check(a.all || !a.units.empty());
                if (a.kind == Action::Kind::kMode)
                    check(a.mode == 0x00 || a.mode == 0x20 || a.mode == 0x60 || a.mode == 0x90);
            }
            break;
        }
        case 3: {
            const size_t a = in.find('\n');
            const size_t b = a == std::string::npos ? a : in.find('\n', a + 1);
            const std::string origin = in.substr(0, a);
            const std::string site = a == std::string::npos ? "" : in.substr(a + 1, b - a - 1);
            const std::string host = b == std::string::npos ? "" : in.substr(b + 1);
            if (!check_same_origin(origin, site, host))
                check(origin.empty() || origin == "http://" + host);
            break;
        }
        case 4:
            if (const auto id = parse_unit_id(in, 3))
                check(id->channel < 3 && id->address >= 1 && id->address <= 254 &&
                      parse_unit_id(unit_id_text(*id), 3) == id);
            break;
        case 5:
            check(token_equal(in, "0123456789abcdef") == (in == "0123456789abcdef"));
            break;
    }
    return 0;
}
