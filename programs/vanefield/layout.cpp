/*
 * Reads a field layout file into a Layout and maps station names to indices. load_layout strips
 * '#' comments, splits each line into whitespace words, then makes three passes over the kept
 * rows: defaults rows, then site, air and station rows in file order, then link rows, which need
 * every station already named. A row's radio keys and the defaults meet in RadioKeys, where the
 * row's own values win and unset ones become 0, or 1000 m for range. find_station and
 * layout_stations count alike: the master is 0 and unit i of layout.units is i + 1, so the indices
 * a link rule stores match positions in layout_stations' vector.
 */
#include "programs/vanefield/layout.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace field {

namespace {

// Parses a whole word as a finite double. strtod must consume every character, so "12m" fails, and
// out-of-range values (errno set), inf and nan are refused. *out is written only on success.
bool number(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Parses a whole word as a long within [low, high]. Base 0 lets strtol read "0x10" as 16 and "010"
// as octal 8, so "08" is refused. Overflow sets errno and fails, and *out is left untouched on any
// failure.
bool whole(const std::string& text, long low, long high, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// The radio keys every station row takes.
struct RadioKeys {
    // Each key stays empty until a row or defaults sets it, so over() can tell a value given from
    // one left out.
    std::optional<double> range;
    std::optional<uint8_t> family;
    std::optional<uint64_t> channel;
    std::optional<uint8_t> net;
    std::optional<uint16_t> address;
    // Fills only the keys this row left unset from d, so a station's own channel=3 beats defaults
    // channel=5, while a key that neither gives stays empty.
    void over(const RadioKeys& d) {
        if (!range) range = d.range;
        if (!family) family = d.family;
        if (!channel) channel = d.channel;
        if (!net) net = d.net;
        if (!address) address = d.address;
    }
    // Builds the module settings, turning every unset key into 0; range is not among them and is
    // resolved by the caller.
    ModuleParams params() const {
        ModuleParams p;
        p.family = family.value_or(0);
        p.channel = channel.value_or(0);
        p.net = net.value_or(0);
        p.address = address.value_or(0);
        return p;
    }
};

// One KEY=VALUE of the radio; false with a message when the key is one of them and wrong, and
// *taken false when the key is not a radio key.
bool radio_key(const std::string& key, const std::string& value, RadioKeys* k, bool* taken,
               std::string* why) {
    *taken = true;
    long v = 0;
    double d = 0;
    // Each setter overwrites, so a key repeated within a row, or across several defaults rows,
    // keeps its last value.
    if (key == "range") {
        // The comma expression stores the message and returns false in one statement; 0 m is
        // accepted.
        if (!number(value, &d) || d < 0) return *why = "range takes metres, 0 or more", false;
        k->range = d;
    } else if (key == "radio") {
        if (value != "ybt" && value != "jxyl") return *why = "radio takes ybt or jxyl", false;
        // ybt is stored as family 0 and jxyl as 1, the same 0 that params() gives when radio is
        // never set.
        k->family = value == "jxyl" ? 1 : 0;
    } else if (key == "channel") {
        // A YBT channel is a byte; a JXYL module's channel is its frequency code (three bytes)
        // with spreading factor and bandwidth (a byte each), written as one number.
        if (!whole(value, 0, 0xFFFFFFFFFFL, &v)) return *why = "channel takes a number", false;
        // The bound is 40 bits, the five bytes the comment above counts.
        k->channel = static_cast<uint64_t>(v);
    } else if (key == "net") {
        if (!whole(value, 0, 255, &v)) return *why = "net takes 0 to 255", false;
        k->net = static_cast<uint8_t>(v);
    } else if (key == "module-address") {
        if (!whole(value, 0, 0xFFFF, &v)) return *why = "module-address takes 0 to 65535", false;
        k->address = static_cast<uint16_t>(v);
    } else {
        *taken = false;
    }
    // Reached both for a valid radio key and for a key that is not a radio key; callers tell the
    // two apart by *taken.
    return true;
}

// A kept line's words with its 1-based line number, held for error messages.
struct Row {
    int line;
    std::vector<std::string> words;
};

// Range in metres for any station whose row and defaults both leave range unset.
constexpr double kDefaultRange = 1000;

}  // namespace

bool load_layout(const std::string& path, Layout* out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the layout " + path;
        return false;
    }
    std::vector<Row> rows;
    std::string text;
    // Lines count from 1, blank and comment lines included, so error numbers match the file.
    for (int line = 1; std::getline(in, text); ++line) {
        // Everything from the first '#' is dropped, so no word, name or value can contain '#'.
        if (const size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
        std::istringstream words(text);
        Row r{line, {}};
        for (std::string w; words >> w;) r.words.push_back(w);
        // Empty and comment-only lines are not kept, so every kept row has a words[0] to read
        // below.
        if (!r.words.empty()) rows.push_back(std::move(r));
    }
    Layout l;
    auto bad = [&](int line, const std::string& why) {
        *error = path + ":" + std::to_string(line) + ": " + why;
        return false;
    };
    // The defaults first: they hold wherever they stand.
    RadioKeys defaults;
    // This pass runs before any station is read, so a defaults row at the end of the file still
    // applies to the stations above it.
    for (const Row& r : rows) {
        if (r.words[0] != "defaults") continue;
        for (size_t i = 1; i < r.words.size(); ++i) {
            const std::string& w = r.words[i];
            const size_t eq = w.find('=');
            bool taken = false;
            std::string why;
            // A word without '=' leaves why empty, which selects the generic message.
            if (eq == std::string::npos ||
                !radio_key(w.substr(0, eq), w.substr(eq + 1), &defaults, &taken, &why))
                return bad(r.line, why.empty() ? "defaults takes KEY=VALUE words" : why);
            if (!taken)
                return bad(r.line, "defaults takes range, radio, channel, net, module-address");
        }
    }
    bool have_master = false;
    std::map<std::string, int> names;
    std::vector<const Row*> links;
    // Second pass in file order: site and air rows overwrite earlier values, and stations are
    // appended in the order they appear.
    for (const Row& r : rows) {
        const std::string& head = r.words[0];
        if (head == "defaults") continue;
        if (head == "link") {
            links.push_back(&r);
            continue;
        }
        if (head == "site") {
            // tz starts from the current zone, so a three-word site row keeps 8.0, or whatever an
            // earlier site row set.
            double lat = 0, lon = 0, tz = l.time_zone;
            if (r.words.size() < 3 || r.words.size() > 4 || !number(r.words[1], &lat) ||
                !number(r.words[2], &lon) || (r.words.size() == 4 && !number(r.words[3], &tz)) ||
                std::fabs(lat) > 90 || std::fabs(lon) > 180 || tz < -12 || tz > 14)
                return bad(r.line, "site takes LATITUDE LONGITUDE [TIME-ZONE], degrees and hours");
            l.latitude = lat;
            l.longitude = lon;
            l.time_zone = tz;
            continue;
        }
        // Each word is checked on its own; a word without '=' gets an empty value, which number()
        // refuses.
        if (head == "air") {
            for (size_t i = 1; i < r.words.size(); ++i) {
                const std::string& w = r.words[i];
                const size_t eq = w.find('=');
                const std::string key = w.substr(0, eq), value = eq == std::string::npos
                                                                     ? std::string()
                                                                     : w.substr(eq + 1);
                double d = 0;
                if (key == "rate" && number(value, &d) && d >= 300 && d <= 1e6) {
                    // The cast truncates: rate=9600.9 stores 9600.
                    l.air.bit_rate = static_cast<uint32_t>(d);
                } else if (key == "latency" && number(value, &d) && d >= 0.001 && d <= 10) {
                    // Seconds become rounded microseconds: latency=0.0125 gives 12500.
                    l.air.latency_us = static_cast<uint64_t>(std::llround(d * 1e6));
                } else if (key == "loss" && number(value, &d) && d >= 0 && d <= 1) {
                    l.air.loss = d;
                } else {
                    return bad(r.line,
                               "air takes rate=BIT/S (300 to 1000000), latency=SECONDS (0.001 to "
                               "10) and loss=P (0 to 1)");
                }
            }
            continue;
        }
        // A station: master X Y ..., or ADDRESS X Y ...
        const bool master = head == "master";
        long address = 0;
        // Any other head must be a unit address from 1 to 254, which fits the uint8_t address;
        // whole() also accepts forms such as 0x0A.
        if (!master && !whole(head, 1, 254, &address))
            return bad(r.line, "'" + head +
                                   "' is neither a unit's address (1 to 254) nor master, site, "
                                   "air, defaults or link");
        double x = 0, y = 0;
        if (r.words.size() < 3 || !number(r.words[1], &x) || !number(r.words[2], &y))
            return bad(r.line, "a station row is " + head + " X Y [KEY=VALUE...], X and Y metres");
        RadioKeys keys;
        UnitRow u;
        u.line = r.line;
        // Keys start after X and Y. Each is first offered to radio_key, and only keys that are not
        // radio keys reach the unit checks below.
        for (size_t i = 3; i < r.words.size(); ++i) {
            const std::string& w = r.words[i];
            const size_t eq = w.find('=');
            if (eq == std::string::npos) return bad(r.line, "'" + w + "' is not KEY=VALUE");
            const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
            bool taken = false;
            std::string why;
            if (!radio_key(key, value, &keys, &taken, &why)) return bad(r.line, why);
            if (taken) continue;
            double d = 0;
            long v = 0;
            // The master row takes radio keys only, so any other key is an error here.
            if (master) return bad(r.line, "the master takes only radio keys, not " + key);
            if (key == "name") {
                // Refusing master keeps find_station's "master" meaning index 0 alone, and
                // refusing '/' keeps the name to one path component when it becomes part of the
                // unit's directory name.
                if (value.empty() || value == "master" || value.find('/') != std::string::npos)
                    return bad(r.line, "a name is a word without / (and not master)");
                u.name = value;
            } else if (key == "lat" && number(value, &d) && std::fabs(d) <= 90) {
                u.latitude = d;
            } else if (key == "lon" && number(value, &d) && std::fabs(d) <= 180) {
                u.longitude = d;
            } else if (key == "tz" && number(value, &d) && d >= -12 && d <= 14) {
                u.time_zone = d;
            } else if (key == "nocom" && whole(value, 0, 1, &v)) {
                u.nocom = static_cast<int>(v);
            } else if (key == "nocom-wait" && whole(value, 1, 65535, &v)) {
                u.nocom_wait_min = static_cast<int>(v);
            } else {
                return bad(r.line, "'" + w +
                                       "': a unit takes name, range, radio, channel, net, "
                                       "module-address, lat, lon, tz, nocom (0 or 1) and "
                                       "nocom-wait (minutes)");
            }
        }
        // Defaults are merged only after every key of the row is read, so the row's own values win
        // whatever order the words come in.
        keys.over(defaults);
        if (master) {
            if (have_master) return bad(r.line, "a second master row");
            have_master = true;
            l.master.name = "master";
            l.master.x = x;
            l.master.y = y;
            l.master.range_m = keys.range.value_or(kDefaultRange);
            l.master.params = keys.params();
            continue;
        }
        u.address = static_cast<uint8_t>(address);
        u.x = x;
        u.y = y;
        u.range_m = keys.range.value_or(kDefaultRange);
        u.module = keys.params();
        // An unnamed unit takes its address text as its name; when that is taken, a suffix counts
        // up, so three unnamed rows of address 5 become 5, 5#2 and 5#3.
        if (u.name.empty()) {
            u.name = head;
            for (int k = 2; names.count(u.name); ++k) u.name = head + "#" + std::to_string(k);
        } else if (names.count(u.name)) {
            return bad(r.line,
                       "the name " + u.name + " is taken by line " + std::to_string(names[u.name]));
        }
        // names records every unit's final name with its line, for both checks above.
        names[u.name] = r.line;
        l.units.push_back(std::move(u));
    }
    if (!have_master) return bad(rows.empty() ? 1 : rows.back().line, "no master row");
    // rows is not empty here, since a master row was found.
    if (l.units.empty()) return bad(rows.back().line, "no unit");
    *out = std::move(l);
    // Third pass: link rows in file order, each resolved by name to station indices.
    for (const Row* r : links) {
        LinkRule rule;
        if (r->words.size() < 3) return bad(r->line, "link takes A B [on|off] [loss=P]");
        const int a = find_station(*out, r->words[1]), b = find_station(*out, r->words[2]);
        // The message names the first word that did not resolve, A before B.
        if (a < 0 || b < 0) return bad(r->line, "no station named " + r->words[a < 0 ? 1 : 2]);
        if (a == b) return bad(r->line, "a link joins two stations");
        rule.a = static_cast<size_t>(a);
        rule.b = static_cast<size_t>(b);
        // Options may repeat; each on/off or loss= word overwrites the one before it.
        for (size_t i = 3; i < r->words.size(); ++i) {
            const std::string& w = r->words[i];
            double d = 0;
            if (w == "on" || w == "off")
                rule.reach = w == "on" ? 1 : 0;
            else if (w.rfind("loss=", 0) == 0 && number(w.substr(5), &d) && d >= 0 && d <= 1)
                rule.loss = d;
            else
                return bad(r->line, "link takes A B [on|off] [loss=P], P from 0 to 1");
        }
        out->air.links.push_back(rule);
    }
    return true;
}

// Index 0 is the master as loaded, and unit i follows at i + 1 with its address as number: the
// same order find_station counts in.
std::vector<Station> layout_stations(const Layout& layout) {
    std::vector<Station> s;
    s.reserve(layout.units.size() + 1);
    s.push_back(layout.master);
    for (const UnitRow& u : layout.units) {
        Station st;
        st.name = u.name;
        st.number = u.address;
        st.x = u.x;
        st.y = u.y;
        st.range_m = u.range_m;
        st.params = u.module;
        s.push_back(std::move(st));
    }
    return s;
}

// Returns 0 for master without searching, i + 1 for the first unit whose name matches, and -1 for
// no match; load_layout leaves names unique, so the first match is the only one.
int find_station(const Layout& layout, const std::string& name) {
    if (name == "master") return 0;
    for (size_t i = 0; i < layout.units.size(); ++i)
        if (layout.units[i].name == name) return static_cast<int>(i + 1);
    return -1;
}

}  // namespace field
