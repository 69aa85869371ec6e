// The field console's request handling, on plain strings: what a request's path, query, body
// and headers ask for, or why it is refused. Nothing here touches a link or a socket, so every
// case can be tried in a table and under the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// A refusal: the HTTP status and a message for the JSON answer {"error": message}.
struct Refusal {
    int status = 400;
    std::string message;
};

// Bodies of actions are small JSON objects; anything larger is refused before it is parsed.
constexpr size_t kMaxBodyBytes = 16 * 1024;
// Query strings and static paths past this are refused.
constexpr size_t kMaxQueryBytes = 2048;
constexpr size_t kMaxPathBytes = 512;

// "%41b+c" -> "Ab c" (`plus_is_space` for query strings). False for a malformed escape or an
// escaped NUL.
bool percent_decode(std::string_view in, bool plus_is_space, std::string* out);

// "a=1&b=x%20y" -> {a: "1", b: "x y"}. A key given twice, a malformed escape or an over-long
// query is refused.
std::optional<Refusal> parse_query(std::string_view query, std::map<std::string, std::string>* out);

// The file under the static directory that a request path names ("/" is "index.html"), as a
// relative path of plain segments. Refuses "..", ".", empty segments, backslashes, control
// characters, anything outside [A-Za-z0-9._-/], and the same hidden behind percent escapes
// (decoded once; an escape that decodes to another escape is refused too).
std::optional<Refusal> resolve_static_path(std::string_view request_path, std::string* relative);

// A unit of the console: the channel (the index of its --port) and its address.
struct UnitId {
    int channel = 0;
    uint8_t address = 0;
    bool operator<(const UnitId& o) const {
        return channel != o.channel ? channel < o.channel : address < o.address;
    }
    bool operator==(const UnitId& o) const = default;
};
// "17" (channel 0) or "2:17" (the third --port's unit 17); `channels` bounds the channel.
std::optional<UnitId> parse_unit_id(std::string_view text, int channels);
std::string unit_id_text(const UnitId& u);

// Compares in time that depends on the lengths only, never on where the strings differ.
bool token_equal(std::string_view given, std::string_view expected);

// A state-changing request comes from the console's own page or from a program, never from
// another site's page: an Origin header, when sent, must be this host's own
// ("http://" + host), and Sec-Fetch-Site, when sent, must be "same-origin" (or "none", typed by
// the user). Empty strings stand for absent headers.
std::optional<Refusal> check_same_origin(std::string_view origin, std::string_view fetch_site,
                                         std::string_view host);
// The token from the X-Console-Token header, checked; a 403 when it is missing or wrong.
std::optional<Refusal> check_token(std::string_view header, std::string_view expected);

// The actions a request may ask for.
struct Action {
    enum class Kind { kMode, kAcknowledge, kRollout } kind = Kind::kMode;
    bool all = false;           // every unit of the console
    std::vector<UnitId> units;  // otherwise these, in order, each once
    uint16_t mode = 0;          // kMode: the code
    std::string mode_name;      // kMode: as the operator named it
    std::string image;          // kRollout: a file name in the images directory
    int channel = 0;            // kRollout: the channel it goes out on
};
// The modes a console offers, by the mode table's names: stop, tracking, cleaning and emergency
// (the emergency-avoidance position, the mirror flat, which the controller keeps until told
// otherwise: the wind mode's stow would end by itself once the wind drops). Their older names are
// taken too: the page's "stow" is the emergency avoidance.
constexpr uint16_t kConsoleModes[] = {0x00, 0x20, 0x60, 0x90};
std::optional<uint16_t> console_mode(std::string_view name);

// The body of POST /api/mode: {"units": "1-5,9" | "all" | ["2:17", ...], "mode": "stop"}.
// POST /api/ack: {"units": ...}. POST /api/rollout: {"units": "1-20", "image": "NAME",
// "channel": 0}. `channels` bounds the channels named.
std::optional<Refusal> parse_action(std::string_view kind, std::string_view body, int channels,
                                    Action* out);

// {"error": message}.
std::string error_json(std::string_view message);

}  // namespace console
