/*
 * Implements vanectl's time and site commands. Each validates its arguments before opening the
 * session, so a bad command line returns the usage code without touching the port. time writes six
 * registers from 23, year to second, from a given local date and time or, for sync, from this
 * computer's UTC moved by the zone in registers 49-50. site writes longitude, latitude and
 * optionally the time zone as register pairs from 391 in one write, reads the six words back and
 * reports any value the controller did not keep.
 */
#include "programs/vanectl/commands.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "programs/vanectl/records.h"
#include "programs/vanectl/registers.h"

namespace vanectl {

namespace {

// Formats are tried in order and the whole text must be consumed; YYYY-MM-DDTHH:MM matches only
// the third, leaving seconds at zero from the cleared tm.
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

}  // namespace

// The controller's clock runs in the site's local time: its time zone (register 49) from UTC.
// `sync` sets it from this computer's UTC clock and that zone, as solvane's --clock host does.
int cmd_time(Session& s, const std::string& text) {
    std::tm t{};
    // With sync, t stays empty until the zone has been read, which is why the year is checked
    // again after the link is used.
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
        // Two registers form the float zone; anything non-finite or outside -12 to 12 hours is
        // refused rather than used to shift the clock.
        zone = float_from(z[0], z[1]);
        if (!std::isfinite(zone) || zone < -12 || zone > 12)
            return refused("time: the controller's time zone reads " + std::to_string(zone));
        // lround keeps half-hour zones exact: 5.5 becomes 19800 s added to the host's epoch before
        // breaking it down.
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
    // Longitude sits at 391-392, latitude at 393-394 and the zone at 395-396; words are built in
    // that order so one write starting at 391 covers them.
    const Register& rlon = *find_by_number(391);
    const Register& rlat = *find_by_number(393);
    const Register& rtz = *find_by_number(395);
    // With no arguments the site is only shown; latitude and longitude must come together, the
    // zone is optional.
    const bool show = lat.empty() && lon.empty() && tz.empty();
    if (!show && (lat.empty() || lon.empty()))
        return usage("site: give LAT LON [TZ], or nothing to show the site");
    std::vector<uint16_t> words;
    // An empty zone is skipped, leaving four words, so only 391-394 are written and the stored
    // zone is left as it is.
    for (auto [r, text] : {std::pair{&rlon, &lon}, std::pair{&rlat, &lat}, std::pair{&rtz, &tz}}) {
        if (text->empty()) continue;
        Encoded e = encode(*r, *text);
        if (!e.error.empty()) return usage(e.error);
        words.insert(words.end(), e.words.begin(), e.words.end());
    }
    if (!s.open()) return refused(s.error);
    std::vector<uint16_t> id;
    if (!s.link->read(86, 2, &id)) return refused("site: " + s.link->error());
    // Registers 86-87 identify the build: the high byte of 86 and all of 87 go to build_of.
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
    // A decoded zone not starting with '-' gets a '+', so 8 prints as UTC+8.
    std::printf("site: latitude %s, longitude %s, time zone UTC%s%s%s\n", got_lat.c_str(),
                got_lon.c_str(), got_tz[0] == '-' ? "" : "+", got_tz.c_str(), place_note.c_str());
    if (show) return kDone;
    std::vector<std::string> refused_fields;
    // Each written pair is compared with what was read back; the zone is compared only when one
    // was written.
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
    // Every value the controller did not keep is named in one message, and the command ends with
    // the refusal exit code.
    std::string what;
    for (const std::string& f : refused_fields) what += (what.empty() ? "" : ", ") + f;
    return refused("site: the controller refused " + what +
                   (fixed_place ? ": the main configuration keeps its plant's place" : "") +
                   "; what it kept (above) holds across a restart");
}

}  // namespace vanectl
