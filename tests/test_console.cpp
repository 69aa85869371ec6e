// The field console's request handling on plain strings (paths, queries, bodies, the token and
// the cross-site check) and its state store (the map's classes, the unreachable rule, the
// faults the operator has acknowledged), without a link or a socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "programs/console/actions.h"
#include "programs/vanectl/records.h"
#include "programs/console/request.h"
#include "programs/console/store.h"
#include "programs/vanectl/registers.h"

namespace {

using namespace console;
using nlohmann::json;

struct PathCase {
    const char* path;
    const char* file;  // nullptr: refused
    int status;
};

// A falsy result means the path was accepted and `rel` holds the file below the static directory;
// a set result carries the refusal status and message. In these cases 400 is for input that is not
// a well-formed path (no leading slash, empty, a bad or NUL escape), and 404 is for paths that
// decode into a parent, absolute, hidden, dotted or empty segment.
TEST(ConsoleRequest, StaticPathsStayInTheirDirectory) {
    const PathCase cases[] = {
        {"/", "index.html", 0},
        {"/app.js", "app.js", 0},
        {"/img/a-b_c.1.png", "img/a-b_c.1.png", 0},
        {"/%61pp.js", "app.js", 0},  // an escaped plain letter is that letter
        {"/../etc/passwd", nullptr, 404},
        {"/a/../../etc/passwd", nullptr, 404},
        {"/%2e%2e/etc/passwd", nullptr, 404},
        {"/%2E%2E%2Fetc%2Fpasswd", nullptr, 404},
        {"/%252e%252e/etc/passwd", nullptr, 404},  // decoded twice by a careless layer
        {"/..%2fetc", nullptr, 404},
        {"/.%2e/etc", nullptr, 404},
        {"//etc/passwd", nullptr, 404},  // absolute once the slash is stripped
        {"/%2fetc/passwd", nullptr, 404},
        {"/a\\..\\b", nullptr, 404},
        {"/a%5c..%5cb", nullptr, 404},
        {"/.hidden", nullptr, 404},
        {"/a/./b", nullptr, 404},
        {"/a//b", nullptr, 404},
        {"/x%00.js", nullptr, 400},  // an escaped NUL
        {"/x%zz", nullptr, 400},     // a malformed escape
        {"/x%4", nullptr, 400},
        {"app.js", nullptr, 400},  // not a path
        {"", nullptr, 400},
    };
    for (const PathCase& c : cases) {
        std::string rel;
        const auto r = resolve_static_path(c.path, &rel);
        if (c.file) {
            // Google Test only evaluates the streamed message when the expectation fails, which
            // here means `r` is set, so dereferencing it for `message` is fine.
            EXPECT_FALSE(r) << c.path << ": " << r->message;
            EXPECT_EQ(rel, c.file) << c.path;
        } else {
            // A refused path must also leave `rel` empty, so a caller can never serve a partly
            // resolved name.
            ASSERT_TRUE(r) << c.path << " was taken as " << rel;
            EXPECT_EQ(r->status, c.status) << c.path;
            EXPECT_TRUE(rel.empty()) << c.path;
        }
    }
    std::string rel;
    // The request is one slash plus kMaxPathBytes letters, kMaxPathBytes + 1 bytes in all, and it
    // is refused with 414 (URI too long) rather than 404.
    const auto long_path = resolve_static_path("/" + std::string(kMaxPathBytes, 'a'), &rel);
    ASSERT_TRUE(long_path);
    EXPECT_EQ(long_path->status, 414);
}

// Shown rules: '+' decodes to a space, a key without '=' gets an empty value, empty pairs between
// '&' are skipped, and a repeated key, an empty key, a bad escape or an escaped NUL refuses the
// whole query rather than keeping part of it.
TEST(ConsoleRequest, QueriesAreDecodedOnceAndRefusedWhenAmbiguous) {
    struct Case {
        const char* query;
        std::map<std::string, std::string> want;
        bool ok;
    };
    const Case cases[] = {
        {"", {}, true},
        {"unit=17", {{"unit", "17"}}, true},
        {"unit=2%3A17&page=3", {{"unit", "2:17"}, {"page", "3"}}, true},
        {"a=x+y&b", {{"a", "x y"}, {"b", ""}}, true},
        {"&&unit=1&", {{"unit", "1"}}, true},
        {"unit=1&unit=2", {}, false},  // which one?
        {"unit=%", {}, false},
        {"unit=%G1", {}, false},
        {"=3", {}, false},
        {"a=%00", {}, false},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> q;
        const auto r = parse_query(c.query, &q);
        // `!r` is true exactly when the query was parsed, so it is compared with `ok`; the map is
        // only checked for accepted queries.
        EXPECT_EQ(!r, c.ok) << c.query;
        if (c.ok) {
            EXPECT_EQ(q, c.want) << c.query;
        }
    }
    std::map<std::string, std::string> q;
    // One byte over kMaxQueryBytes is refused as too long (414), not as malformed.
    const auto r = parse_query(std::string(kMaxQueryBytes + 1, 'a'), &q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 414);
}

// The second argument is the channel count: a bare address means channel 0, and "c:a" names
// channel index c directly, so with two channels "1:254" gives {1, 254} while "2:17" is refused.
// Addresses 0 and 255, hex, signs, trailing text and numbers too large to fit are all refused, and
// `unit_id_text` writes channel 0 without a prefix.
TEST(ConsoleRequest, UnitNames) {
    EXPECT_EQ(parse_unit_id("17", 1), (UnitId{0, 17}));
    EXPECT_EQ(parse_unit_id("1:254", 2), (UnitId{1, 254}));
    for (const char* bad :
         {"", "0", "255", "2:17", "-1", "1:", ":1", "17a", "0x11", "1:2:3", "99999999999999999999"})
        EXPECT_FALSE(parse_unit_id(bad, 2)) << bad;
    EXPECT_EQ(unit_id_text({0, 17}), "17");
    EXPECT_EQ(unit_id_text({1, 17}), "1:17");
}

// The wrong tokens include ones of the same length differing only in the first or last character,
// and 32 NUL bytes. `check_token` returns nothing when the token matches and a 403 result
// otherwise.
TEST(ConsoleRequest, TheTokenAndTheOrigin) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(token_equal(t, t));
    for (const std::string& bad : {std::string(), t.substr(1), t + "0", "1" + t.substr(1),
                                   t.substr(0, 31) + "e", std::string(32, '\0')})
        EXPECT_FALSE(token_equal(bad, t)) << bad;
    EXPECT_FALSE(token_equal("", ""));  // no token configured: nothing passes
    EXPECT_FALSE(check_token(t, t));
    ASSERT_TRUE(check_token("", t));
    EXPECT_EQ(check_token("", t)->status, 403);
    EXPECT_EQ(check_token("wrong", t)->status, 403);

    struct Case {
        const char* origin;
        const char* site;
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"", "", "127.0.0.1:8080", true},  // a program (curl, a SCADA)
        {"http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", true},
        {"", "none", "127.0.0.1:8080", true},
        {"http://evil.example", "cross-site", "127.0.0.1:8080", false},
        {"http://evil.example", "", "127.0.0.1:8080", false},
        {"", "cross-site", "127.0.0.1:8080", false},
        {"", "same-site", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", "same-origin", "127.0.0.1:8080", false},
        {"null", "", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080", "", "", false},
    };
    for (const Case& c : cases) {
        const auto r = check_same_origin(c.origin, c.site, c.host);
        EXPECT_EQ(!r, c.ok) << c.origin << " / " << c.site;
        if (r) {
            EXPECT_EQ(r->status, 403);
        }
    }
}

// `parse_action` takes the action kind, the body and the channel count (2 here) and fills `a`. A
// unit on a channel that does not exist, address 255 and an unknown kind give 404; other shape
// errors give 400. A rollout needs a plain image name, no "all", and units on one channel only.
TEST(ConsoleRequest, ActionBodies) {
    struct Case {
        const char* kind;
        const char* body;
        int status;  // 0: taken
    };
    const Case cases[] = {
        {"mode", R"({"units": "1-3", "mode": "stop"})", 0},
        {"mode", R"({"units": "all", "mode": "tracking"})", 0},
        {"mode", R"({"units": ["1", "1:7", "1"], "mode": "stow"})", 0},
        {"mode", R"({"units": "1", "mode": "cleaning"})", 0},
        {"mode", R"({"units": "1", "mode": "emergency"})", 0},  // the mode table's own name
        {"mode", R"({"units": "1", "mode": "0x90"})", 400},     // names only
        {"mode", R"({"units": "1", "mode": "EMERGENCY_AVOID_MODE"})", 400},
        {"ack", R"({"units": ["17"]})", 0},
        {"rollout", R"({"units": "1:1-5", "image": "main.bin"})", 0},
        {"mode", R"({"units": "1-3", "mode": "reset"})", 400},  // not a console mode
        {"mode", R"({"units": "1-3", "mode": "wind"})", 400},
        {"mode", R"({"units": "1-3"})", 400},
        {"mode", R"({"units": "1-3", "mode": 0})", 400},
        {"mode", R"({"units": "0-3", "mode": "stop"})", 400},
        {"mode", R"({"units": "300", "mode": "stop"})", 400},
        {"mode", R"({"units": "5:1", "mode": "stop"})", 404},  // no such channel
        {"mode", R"({"units": ["255"], "mode": "stop"})", 404},
        {"mode", R"({"units": [17], "mode": "stop"})", 400},
        {"mode", R"({"units": [], "mode": "stop"})", 400},
        {"mode", R"({"units": {}, "mode": "stop"})", 400},
        {"mode", R"({"mode": "stop"})", 400},
        {"mode", R"({"units": "1", "mode": "stop", "extra": 1})", 400},
        {"mode", R"({"units": "1", "mode": "stop")", 400},  // malformed JSON
        {"mode", R"([1, 2])", 400},
        {"mode", "", 400},
        {"mode", "\xff\xfe", 400},
        {"ack", R"({"units": "1", "mode": "stop"})", 400},
        {"rollout", R"({"units": "all", "image": "main.bin"})", 400},
        {"rollout", R"({"units": "1-3", "image": "../main.bin"})", 400},
        {"rollout", R"({"units": "1-3", "image": "/etc/passwd"})", 400},
        {"rollout", R"({"units": "1-3", "image": "%2e%2e"})", 400},
        {"rollout", R"({"units": "1-3"})", 400},
        {"rollout", R"({"units": ["1", "1:2"], "image": "a.bin"})", 400},  // two channels
        {"reboot", R"({"units": "1"})", 404},
    };
    for (const Case& c : cases) {
        Action a;
        const auto r = parse_action(c.kind, c.body, 2, &a);
        if (c.status == 0) {
            EXPECT_FALSE(r) << c.body << ": " << r->message;
        } else {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(r->status, c.status) << c.body << ": " << r->message;
            // Each refusal carries a message for the operator, not just a status.
            EXPECT_FALSE(r->message.empty());
        }
    }
    Action a;
    // The listed units come out once each, in first-seen order: "1", "1:7", "1" becomes {0,1},
    // {1,7}.
    ASSERT_FALSE(parse_action("mode", R"({"units": ["1", "1:7", "1"], "mode": "stow"})", 2, &a));
    EXPECT_EQ(a.units, (std::vector<UnitId>{{0, 1}, {1, 7}}));  // each once, in order
    EXPECT_EQ(a.mode, 0x90);  // stow: the emergency-avoidance position, kept until told
    ASSERT_FALSE(parse_action("mode", R"({"units": "1", "mode": "emergency"})", 2, &a));
    EXPECT_EQ(a.mode, 0x90);  // the same mode under the name every master gives it
    // "all" sets the flag instead of listing units, and "stop" maps to mode 0x00.
    ASSERT_FALSE(parse_action("mode", R"({"units": "all", "mode": "stop"})", 2, &a));
    EXPECT_TRUE(a.all);
    EXPECT_EQ(a.mode, 0x00);
    // The range "1:1-3" on channel 1 expands to three units, and the action records that channel.
    ASSERT_FALSE(parse_action("rollout", R"({"units": "1:1-3", "image": "m.bin"})", 2, &a));
    EXPECT_EQ(a.channel, 1);
    EXPECT_EQ(a.units.size(), 3u);
    // Oversized bodies are refused before they are parsed.
    const std::string big =
        R"({"units": "1", "mode": "stop", "pad": ")" + std::string(kMaxBodyBytes, 'x') + "\"}";
    // Only one channel is given here; the body is refused with 413 for its size alone, before the
    // extra "pad" key could be refused.
    const auto r = parse_action("mode", big, 1, &a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // `error_json` escapes quotes and the newline, and replaces the invalid byte 0xFF with U+FFFD
    // (bytes EF BF BD), so the output stays JSON that nlohmann can parse.
    EXPECT_EQ(json::parse(error_json("a \"quoted\"\n\xff message"))["error"].get<std::string>(),
              "a \"quoted\"\n\xef\xbf\xbd message");
}

// Registers 0 to 18 of a unit in `mode` with `warnings`.
std::vector<uint16_t> regs(uint16_t mode, uint32_t warnings = 0, float el = 45) {
    // The mode goes in register 2, the 32-bit warnings split high word into 3 and low word into 4
    // (1 << 4 gives r[3] = 0, r[4] = 0x10), and the elevation float into 13 and 14 through the
    // vanectl helpers.
    std::vector<uint16_t> r(19, 0);
    r[2] = mode;
    r[3] = static_cast<uint16_t>(warnings >> 16);
    r[4] = static_cast<uint16_t>(warnings & 0xFFFF);
    r[13] = vanectl::float_high(el);
    r[14] = vanectl::float_low(el);
    return r;
}

// Linear search of the field's "units" array; an unknown id yields a null JSON value.
json unit_of(const json& field, const std::string& id) {
    for (const json& u : field["units"])
        if (u["id"] == id) return u;
    return {};
}

// A read-back that differs from the request counts as taken only when tracking (0x20) was asked
// and the unit read back 0x24 or 0x25; any other difference is a refusal.
TEST(ConsoleActions, AModeMovedOnByTheControllersOwnProtectionWasTaken) {
    struct Case {
        uint16_t asked, read_back;
        bool taken;
    };
    const Case cases[] = {
        {0x20, 0x20, true},  {0x00, 0x00, true},  {0x90, 0x90, true},
        {0x20, 0x24, true},   // tracking in a gust: the wind check stows it at once
        {0x20, 0x25, true},   // on a flat battery
        {0x20, 0x00, false},  // refused
        {0x00, 0x24, false},  // stop asked, still in the wind stow: not stopped
        {0x60, 0x24, false}, {0x90, 0x20, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(master::mode_taken(c.asked, c.read_back), c.taken)
            << c.asked << " " << c.read_back;
}

// 0x0120 is classed tracking like 0x20, and 0x35 is shown as stopped.
TEST(ConsoleStore, ModesAreColouredByWhatTheUnitDoes) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0x00, "stopped"},    {0x20, "tracking"},   {0x28, "tracking"},   {0x24, "wind"},
        {0x21, "rain"},       {0x10, "manual"},     {0x1B, "manual"},     {0x22, "protective"},
        {0x25, "protective"}, {0x70, "protective"}, {0x90, "protective"}, {0x60, "service"},
        {0x40, "service"},    {0x80, "service"},    {0x35, "stopped"},    {0x0120, "tracking"},
    };
    for (const auto& [mode, name] : cases)
        EXPECT_STREQ(mode_class_name(mode_class_of(mode)), name) << std::hex << mode;
}

// With 2 as the Store's first argument, two missed cycles in a row mark a unit unreachable. The
// argument to `field_json` is the current time, and before any answer a unit is "waiting".
TEST(ConsoleStore, AUnitNotHeardForTheCyclesGivenIsUnreachable) {
    Store s(2, 0, 100);
    s.add_channel("tcp:x:1");
    s.add_unit({0, 1}, "1", 0, 0, false);
    s.add_unit({0, 2}, "2", 0, 0, false);
    EXPECT_EQ(unit_of(json::parse(s.field_json(0)), "1")["class"], "waiting");
    s.record_answer({0, 1}, regs(0x20), 1, 0);
    // The last argument counts retries for this answer; they add up in the channel's "air"
    // counters.
    s.record_answer({0, 2}, regs(0x24), 1, 1);
    s.cycle_done(0, 12.5);
    json f = json::parse(s.field_json(2));
    EXPECT_EQ(unit_of(f, "1")["class"], "tracking");
    EXPECT_EQ(unit_of(f, "2")["class"], "wind");
    EXPECT_EQ(f["counts"]["tracking"], 1);
    EXPECT_EQ(f["air"][0]["retries"], 1);
    EXPECT_EQ(f["air"][0]["answered"], 2);
    EXPECT_EQ(f["air"][0]["cycle_seconds"], 12.5);
    // Unit 2 goes silent: one missed cycle is not enough, two are.
    s.record_answer({0, 1}, regs(0x20), 3, 0);
    s.record_silence({0, 2}, 1);
    s.cycle_done(0, 12);
    f = json::parse(s.field_json(4));
    EXPECT_EQ(unit_of(f, "2")["class"], "wind");
    // The answered and asked counters cover the last finished cycle: unit 1 answered, unit 2 was
    // asked but stayed silent.
    EXPECT_EQ(f["air"][0]["answered"], 1);
    EXPECT_EQ(f["air"][0]["asked"], 2);
    s.record_answer({0, 1}, regs(0x20), 5, 0);
    s.record_silence({0, 2}, 1);
    s.cycle_done(0, 12);
    f = json::parse(s.field_json(6));
    EXPECT_EQ(unit_of(f, "2")["class"], "unreachable");
    EXPECT_EQ(f["air"][0]["unreachable"], 1);
    ASSERT_EQ(f["faults"].size(), 1u);
    EXPECT_EQ(f["faults"][0]["id"], "2");
    EXPECT_EQ(f["faults"][0]["acknowledged"], false);
    // The last answer was at t = 1 and the map is read at t = 6, so the age is 5.
    EXPECT_EQ(unit_of(f, "2")["age"], 5.0);  // its last answer's age stays shown
    // It answers again: back on the map at once.
    s.record_answer({0, 2}, regs(0x20), 7, 0);
    // A single answer restores the class at once, without waiting for `cycle_done`.
    EXPECT_EQ(unit_of(json::parse(s.field_json(7)), "2")["class"], "tracking");
}

// Warning bit 0 shows as "elevation-over-current" and bit 4 as "encoder-silent". Faults are listed
// unacknowledged first, and in this test in unit order within each group.
TEST(ConsoleStore, FaultsComeFirstUntilAcknowledgedAndANewBitComesBack) {
    Store s(3, 0, 100);
    s.add_channel("p");
    for (uint8_t a = 1; a <= 3; ++a) s.add_unit({0, a}, std::to_string(a), a, 0, true);
    const uint32_t over_current = 1u << 0, silent_encoder = 1u << 4;
    s.record_answer({0, 1}, regs(0x20, over_current), 1, 0);
    s.record_answer({0, 2}, regs(0x20), 1, 0);
    s.record_answer({0, 3}, regs(0x00, silent_encoder), 1, 0);
    json f = json::parse(s.field_json(1));
    ASSERT_EQ(f["faults"].size(), 2u);
    EXPECT_EQ(f["faults"][0]["faults"][0], "elevation-over-current");
    EXPECT_EQ(f["faults"][1]["faults"][0], "encoder-silent");
    // Unit 1 acknowledged: listed after the one that still needs someone.
    EXPECT_EQ(s.acknowledge({0, 1}), over_current);
    f = json::parse(s.field_json(1));
    EXPECT_EQ(f["faults"][0]["id"], "3");
    EXPECT_EQ(f["faults"][1]["id"], "1");
    EXPECT_EQ(f["faults"][1]["acknowledged"], true);
    // A second fault on unit 1 is news again.
    s.record_answer({0, 1}, regs(0x20, over_current | silent_encoder), 2, 0);
    f = json::parse(s.field_json(2));
    EXPECT_EQ(f["faults"][0]["id"], "1");
    EXPECT_EQ(f["faults"][0]["acknowledged"], false);
    // A fault that clears and comes back is news too.
    s.acknowledge({0, 1});
    // The clear answer at t = 3 drops the acknowledged state, so the same bit returning at t = 4
    // is unacknowledged.
    s.record_answer({0, 1}, regs(0x20), 3, 0);
    s.record_answer({0, 1}, regs(0x20, over_current), 4, 0);
    EXPECT_EQ(json::parse(s.field_json(4))["faults"][0]["acknowledged"], false);
    EXPECT_FALSE(s.acknowledge({0, 9}));
}

TEST(ConsoleStore, TheUnitPageAndItsHistory) {
    // The test comments read the Store's last two arguments as a 10 s history interval and three
    // kept samples; `unit_json` gives nothing for an unknown unit.
    Store s(3, 10, 3);
    s.add_channel("mbtcp:127.0.0.1:1502");
    s.add_unit({0, 7}, "seven", 1, 2, true);
    EXPECT_FALSE(s.unit_json({0, 8}, 0));
    // Answers come every 5 s from t = 0 to 55 with elevation 10 + t. Only every other one is
    // sampled, and the newest three samples are at t = 30, 40 and 50, with elevations 40, 50 and
    // 60. The current angle is from t = 55, so 65, and the age at t = 60 is 5.
    for (int t = 0; t < 60; t += 5) s.record_answer({0, 7}, regs(0x20, 0, 10.0f + t), t, 0);
    json u = json::parse(*s.unit_json({0, 7}, 60));
    // One sample every 10 s, the newest three kept.
    EXPECT_EQ(u["history"]["t"], json({30.0, 40.0, 50.0}));
    EXPECT_EQ(u["history"]["el"], json({40.0, 50.0, 60.0}));
    EXPECT_EQ(u["elevation"]["angle"], 65.0);
    EXPECT_EQ(u["mode_label"], "tracking (0x20)");
    EXPECT_EQ(u["age"], 5.0);
    EXPECT_FALSE(u.contains("supply_v"));  // until the full read
    std::vector<uint16_t> full(99, 0);
    // Register 55 is read in tenths of a volt, so 240 gives 24.0. Register 57 packs the state of
    // charge (80) in the high byte and the temperature in °C (21) in the low byte.
    full[55] = 240;
    full[57] = 80 << 8 | 21;
    s.record_full({0, 7}, full, 60);
    u = json::parse(*s.unit_json({0, 7}, 61));
    EXPECT_EQ(u["supply_v"], 24.0);
    EXPECT_EQ(u["battery"]["soc"], 80);
    EXPECT_EQ(u["battery"]["temp_c"], 21);
    // A mode read back after an action shows before the next poll.
    const uint64_t v = s.version();
    s.record_mode({0, 7}, 0x00, 62);
    EXPECT_GT(s.version(), v);
    EXPECT_EQ(json::parse(*s.unit_json({0, 7}, 62))["class"], "stopped");
}

}  // namespace
