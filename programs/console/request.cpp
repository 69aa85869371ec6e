/*
 * Turns raw request text into checked values for the console's handlers: percent decoding, query
 * maps, static paths made of plain segments, unit ids such as "2:17", the same-origin and token
 * checks, and an action's JSON body. Each check returns a Refusal holding an HTTP status and a
 * message, or nullopt when the input passes, so the handlers in main answer and audit every
 * failure the same way. parse_action is built on units_from_text, parse_unit_id, console_mode and
 * resolve_static_path. error_json gives every refusal its body.
 */
#include "programs/console/request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "programs/master/modes.h"
#include "programs/master/wire.h"
#include "programs/vanectl/records.h"

namespace console {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Only ASCII letters, digits, '.', '_' and '-' are allowed, so '%', spaces, backslashes and
// non-ASCII bytes all refuse a path segment.
bool plain_segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

Refusal bad(std::string m) {
    return {400, std::move(m)};
}

// "17", "2:17", "1-5,9" or "2:1-5": the units of one channel.
std::optional<Refusal> units_from_text(const std::string& text, int channels,
                                       std::vector<UnitId>* out) {
    // Without a colon the channel is 0: "1-5,9" gives {0,1}…{0,5} and {0,9}, and "2:1-5" gives
    // {2,1}…{2,5}. At most three channel digits, so stoi cannot overflow.
    int channel = 0;
    std::string ranges = text;
    if (const size_t colon = text.find(':'); colon != std::string::npos) {
        const std::string c = text.substr(0, colon);
        if (c.empty() || c.size() > 3 || !std::all_of(c.begin(), c.end(), digit))
            return bad("'" + text + "' is not CHANNEL:ADDRESSES");
        channel = std::stoi(c);
        ranges = text.substr(colon + 1);
    }
    // A channel past the console's count is 404, not 400: the text is well formed but names
    // nothing here.
    if (channel >= channels)
        return Refusal{404, "no channel " + std::to_string(channel) + " (the console has " +
                                std::to_string(channels) + ")"};
    std::vector<uint8_t> addresses;
    // Text longer than 256 characters is refused before parse_addresses sees it.
    if (ranges.size() > 256 || !master::parse_addresses(ranges, &addresses))
        return bad("'" + text + "' is not a list of addresses like 1-5,9 (1 to 254)");
    for (uint8_t a : addresses) out->push_back({channel, a});
    return std::nullopt;
}

}  // namespace

// "%41" gives 'A'. An escape with fewer than two characters after it, a non-hex digit, "%00" or a
// raw NUL makes it fail, so a decoded string never holds a NUL. '+' becomes a space only when
// plus_is_space is set, which is the case for queries and not for paths.
bool percent_decode(std::string_view in, bool plus_is_space, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return false;
            const int h = master::hex_digit(in[i + 1]), l = master::hex_digit(in[i + 2]);
            if (h < 0 || l < 0) return false;
            const char d = static_cast<char>(h * 16 + l);
            if (d == '\0') return false;
            out->push_back(d);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out->push_back(' ');
        } else if (c == '\0') {
            return false;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

std::optional<Refusal> parse_query(std::string_view query,
                                   std::map<std::string, std::string>* out) {
    // Items are split on '&', and empty items are skipped, as in "a=1&&b=2". A name without '='
    // gets an empty value. A repeated name is refused, so neither the first nor the last copy
    // silently wins.
    out->clear();
    // The length is checked before any decoding, so the limit applies to the raw, still-escaped
    // query.
    if (query.size() > kMaxQueryBytes) return Refusal{414, "the query is too long"};
    size_t p = 0;
    while (p < query.size()) {
        size_t amp = query.find('&', p);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view item = query.substr(p, amp - p);
        p = amp + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        std::string key, value;
        if (!percent_decode(item.substr(0, eq), true, &key) ||
            (eq != std::string_view::npos && !percent_decode(item.substr(eq + 1), true, &value)))
            return bad("a malformed %-escape in the query");
        if (key.empty()) return bad("an empty name in the query");
        if (!out->emplace(key, value).second) return bad("'" + key + "' is given twice");
    }
    return std::nullopt;
}

// "/" gives "index.html" and "/js/app.js" gives "js/app.js". Each refusal is a 404, except for an
// over-long or malformed path, so such paths look like missing files.
std::optional<Refusal> resolve_static_path(std::string_view request_path, std::string* relative) {
    relative->clear();
    if (request_path.size() > kMaxPathBytes) return Refusal{414, "the path is too long"};
    if (request_path.empty() || request_path[0] != '/') return bad("a path starts with /");
    std::string decoded;
    if (!percent_decode(request_path, false, &decoded))
        return bad("a malformed %-escape in the path");
    // What a second decoding would turn into something else is refused: a %25 that hides a
    // traversal from a filter that decodes once.
    if (decoded.find('%') != std::string::npos) return Refusal{404, "no such file"};
    std::string path = decoded.substr(1);
    if (path.empty()) path = "index.html";
    size_t p = 0;
    while (true) {
        const size_t slash = std::min(path.find('/', p), path.size());
        const std::string_view seg = std::string_view(path).substr(p, slash - p);
        // A segment is refused when it is empty, as in "//" or a trailing slash, or when it starts
        // with '.'. This covers "." and ".." and hidden files alike.
        if (seg.empty() || seg == "." || seg == ".." || seg.front() == '.' ||
            !std::all_of(seg.begin(), seg.end(), plain_segment_char))
            return Refusal{404, "no such file"};
        if (slash == path.size()) break;
        p = slash + 1;
    }
    *relative = path;
    return std::nullopt;
}

// "17" gives {0,17} and "2:17" gives {2,17}. Both parts are limited to three digits before stoi,
// and addresses 0 and 255 and above are refused.
std::optional<UnitId> parse_unit_id(std::string_view text, int channels) {
    int channel = 0;
    std::string_view a = text;
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view c = text.substr(0, colon);
        if (c.empty() || c.size() > 3 || !std::all_of(c.begin(), c.end(), digit))
            return std::nullopt;
        channel = std::stoi(std::string(c));
        a = text.substr(colon + 1);
    }
    if (a.empty() || a.size() > 3 || !std::all_of(a.begin(), a.end(), digit)) return std::nullopt;
    const int address = std::stoi(std::string(a));
    if (channel >= channels || address < 1 || address > 254) return std::nullopt;
    return UnitId{channel, static_cast<uint8_t>(address)};
}

// Channel 0 is written without a prefix, so the text parses back to the same id through
// parse_unit_id.
std::string unit_id_text(const UnitId& u) {
    return u.channel == 0 ? std::to_string(u.address)
                          : std::to_string(u.channel) + ":" + std::to_string(u.address);
}

// The loop always runs over the expected token's length. A shorter given token is compared against
// zeros, and a longer one is caught by the size check, so the time taken does not depend on where
// the first difference lies.
bool token_equal(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is looked at whatever was given.
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g =
            i < given.size() ? static_cast<unsigned char>(given[i]) : static_cast<unsigned char>(0);
        diff |= g ^ static_cast<unsigned char>(expected[i]);
    }
    // An empty expected token never matches, even an empty one given.
    return diff == 0 && !expected.empty();
}

std::optional<Refusal> check_same_origin(std::string_view origin, std::string_view fetch_site,
                                         std::string_view host) {
    if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none")
        return Refusal{403, "a request from another site is refused"};
    if (!origin.empty()) {
        if (host.empty() || origin != "http://" + std::string(host))
            return Refusal{403, "a request from another origin is refused"};
    }
    return std::nullopt;
}

// Both refusals are 403. Only the message tells a missing token from a wrong one.
std::optional<Refusal> check_token(std::string_view header, std::string_view expected) {
    if (header.empty()) return Refusal{403, "this action needs the console's token"};
    if (!token_equal(header, expected)) return Refusal{403, "the token is wrong"};
    return std::nullopt;
}

std::optional<uint16_t> console_mode(std::string_view name) {
    // A mode's name or an older one ("stow" is the emergency avoidance's), of the modes offered.
    const std::optional<uint16_t> code = master::mode_by_name(name);
    if (code && std::find(std::begin(kConsoleModes), std::end(kConsoleModes), *code) !=
                    std::end(kConsoleModes))
        return code;
    return std::nullopt;
}

// The body is parsed without exceptions: with allow_exceptions false, bad JSON comes back as a
// discarded value. Any key other than units, mode and image is refused.
std::optional<Refusal> parse_action(std::string_view kind, std::string_view body, int channels,
                                    Action* out) {
    *out = Action{};
    if (kind == "mode")
        out->kind = Action::Kind::kMode;
    else if (kind == "ack")
        out->kind = Action::Kind::kAcknowledge;
    else if (kind == "rollout")
        out->kind = Action::Kind::kRollout;
    else
        return Refusal{404, "no action '" + std::string(kind) + "'"};
    if (body.size() > kMaxBodyBytes) return Refusal{413, "the body is too large"};
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return bad("the body is not JSON");
    if (!j.is_object()) return bad("the body is not a JSON object");
    for (const auto& [key, value] : j.items()) {
        (void)value;
        static const std::set<std::string> known{"units", "mode", "image"};
        if (!known.count(key)) return bad("unknown field '" + key + "'");
    }
    if (!j.contains("units")) return bad("'units' is missing");
    const nlohmann::json& units = j["units"];
    if (units.is_string()) {
        const std::string text = units.get<std::string>();
        // "all" sets the flag only for mode and ack. For a roll-out it goes to units_from_text as
        // an address list, so a roll-out never sets all.
        if (text == "all" && out->kind != Action::Kind::kRollout) {
            out->all = true;
        } else if (auto r = units_from_text(text, channels, &out->units)) {
            return r;
        }
    } else if (units.is_array()) {
        // An array holds at least one and at most 254 × 16 = 4064 names. Unlike the text form, its
        // units may lie on several channels.
        if (units.empty() || units.size() > 254 * 16)
            return bad("'units' lists no unit or too many");
        for (const auto& u : units) {
            if (!u.is_string())
                return bad("'units' holds unit names as strings (\"17\", \"1:17\")");
            auto id = parse_unit_id(u.get<std::string>(), channels);
            if (!id) return Refusal{404, "no unit '" + u.get<std::string>() + "'"};
            out->units.push_back(*id);
        }
    } else {
        return bad("'units' is \"all\", a list like \"1-5,9\" or an array of unit names");
    }
    // Each unit once, in the order given.
    std::set<UnitId> seen;
    std::vector<UnitId> once;
    for (const UnitId& u : out->units)
        if (seen.insert(u).second) once.push_back(u);
    out->units = std::move(once);
    switch (out->kind) {
        case Action::Kind::kMode: {
            if (!j.contains("mode") || !j["mode"].is_string())
                return bad("'mode' is one of stop, tracking, cleaning, emergency (or stow)");
            out->mode_name = j["mode"].get<std::string>();
            const auto code = console_mode(out->mode_name);
            if (!code)
                return bad("unknown mode '" + out->mode_name +
                           "' (stop, tracking, cleaning, or emergency or stow)");
            out->mode = *code;
            if (j.contains("image")) return bad("a mode change takes 'units' and 'mode' only");
            break;
        }
        case Action::Kind::kAcknowledge:
            if (j.contains("mode") || j.contains("image"))
                return bad("an acknowledgement takes 'units' only");
            break;
        case Action::Kind::kRollout: {
            if (j.contains("mode")) return bad("a roll-out takes 'units' and 'image'");
            if (!j.contains("image") || !j["image"].is_string())
                return bad("'image' names a file of the images directory");
            out->image = j["image"].get<std::string>();
            std::string rel;
            // The image name must be a single plain segment under the same rules as a static path:
            // "fw-1.2.bin" passes, while ".hidden" and "a b.bin" are refused.
            if (out->image.empty() || out->image.find('/') != std::string::npos ||
                resolve_static_path("/" + out->image, &rel))
                return bad("'image' is a plain file name of the images directory");
            if (out->units.empty()) return bad("a roll-out names its units");
            // The roll-out's channel is its first unit's, and every other unit must be on that
            // same channel.
            out->channel = out->units.front().channel;
            for (const UnitId& u : out->units)
                if (u.channel != out->channel) return bad("a roll-out goes out on one channel");
            break;
        }
    }
    return std::nullopt;
}

std::string error_json(std::string_view message) {
    nlohmann::json j;
    j["error"] = std::string(message);
    // With the replace handler, invalid UTF-8 in a message, which may echo request text, is
    // replaced rather than making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace console
