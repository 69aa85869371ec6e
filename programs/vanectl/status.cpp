#include "programs/vanectl/status.h"

#include <algorithm>
#include <cstdio>

#include "programs/vanectl/registers.h"

namespace vanectl {
namespace {

constexpr uint32_t kAxisNotMoving = 1u << 5;

float pair_at(const std::vector<uint16_t>& w, int n) {
    return float_from(w[n], w[n + 1]);
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

}  // namespace

bool read_records(Link& link, int first, std::vector<EventRecord>* out) {
    const uint16_t v[1] = {static_cast<uint16_t>(first)};
    std::vector<uint16_t> win;
    if (!link.write(kLogReadRegister, v, false) ||
        !link.read(kLogWindowRegister, kLogWindowWords, &win))
        return false;
    out->clear();
    for (int k = 0; k < 10; ++k) {
        EventRecord r;
        std::copy_n(win.begin() + 8 * k, 8, r.w.begin());
        if (r.empty()) break;
        out->push_back(r);
    }
    return true;
}

// The log is read ten records at a time through its window: a number into 10009, the records
// from 10100. A number past the end leaves the window as it was, and no register holds the
// count, so the end is found this way: the newest record (1) always exists; each next window
// starts at the last record of the one before (which exists, so its write always takes), and
// the first window with fewer than ten records is the last. A window that does not begin with
// the record the one before ended with means that records came meanwhile (the numbers moved).
bool read_log(Link& link, int from, int count, LogWalk* out) {
    *out = LogWalk{};
    std::vector<EventRecord> page;
    if (!read_records(link, 1, &page)) return false;
    // An empty log, or one whose newest window is its whole and ends before `from`.
    if (page.empty() || (page.size() < 10 && from > static_cast<int>(page.size()))) {
        out->absent = true;
        return true;
    }
    int n = 1;
    if (from != 1) {
        // Is record `from` there? Its window differs from the newest one's when it is.
        std::vector<EventRecord> at;
        if (!read_records(link, from, &at)) return false;
        if (at == page && from > static_cast<int>(page.size())) {
            out->absent = true;
            return true;
        }
        page = std::move(at);
        n = from;
    }
    std::vector<EventRecord>& records = out->records;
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
        if (!read_records(link, next, &more)) return false;
        if (more.empty()) break;
        const bool full = more.size() == 10;
        // Records that came meanwhile moved the numbers on: the last record shown is further
        // into this window, and what comes before it here was shown already.
        const auto seen = std::find(more.begin(), more.end(), page.back());
        if (seen != more.begin()) out->moved = true;
        more.erase(more.begin(), seen == more.end() ? more.begin() + 1 : seen + 1);
        for (const EventRecord& r : more) {
            if (static_cast<int>(records.size()) >= count) break;
            records.push_back(r);
        }
        if (!full || static_cast<int>(records.size()) >= count) break;
        page.assign(1, more.back());  // the next window starts at this one's last record
        n = next;
    }
    return true;
}

bool read_status(Link& link, Status* st) {
    if (!link.read(0, 99, &st->main) || !link.read(384, 15, &st->compact)) return false;
    const uint32_t warnings = static_cast<uint32_t>(st->main[3]) << 16 | st->main[4];
    if (warnings & kAxisNotMoving) st->log_read = read_records(link, 1, &st->newest);
    return true;
}

std::string render_status(const Status& st, const LinkOptions& o) {
    const auto& m = st.main;
    const auto& c = st.compact;
    const uint32_t warnings = static_cast<uint32_t>(m[3]) << 16 | m[4];
    const Build build = build_of(m[5], m[87]);
    const double zone = pair_at(m, 49);
    std::string s = "controller " + std::to_string(o.address) + " on " + o.port + "\n";
    s += "  firmware   " + firmware_text(m[86], m[87]) + "; edition " + std::to_string(m[0]) +
         " (the version's high byte); protocol version " + std::to_string(m[29]) +
         (m[29] == 0 ? " (not set by this firmware)" : "") + "\n";
    s += "  mode       " + mode_label(m[2]) + "\n";
    char line[256];
    if (build == Build::kCommunication)
        std::snprintf(line, sizeof line,
                      "  time       none: this board keeps no clock (its registers read 0)\n");
    else
        std::snprintf(
            line, sizeof line,
            "  time       %04u-%02u-%02u %02u:%02u:%02u, the site's local time (UTC%+g)\n", m[23],
            m[24] & 0xFF, m[25] & 0xFF, m[26] & 0xFF, m[27] & 0xFF, m[28] & 0xFF, zone);
    s += line;
    std::snprintf(line, sizeof line, "  site       latitude %g, longitude %g%s\n",
                  pair_at(c, 393 - 384), pair_at(c, 391 - 384),
                  build == Build::kMain ? " (its plant's place: fixed in this build)" : "");
    s += line;
    std::snprintf(line, sizeof line, "  sun        elevation %.2f deg, azimuth %.2f deg\n",
                  pair_at(m, 7), pair_at(m, 9));
    s += line;
    std::snprintf(line, sizeof line,
                  "  elevation  target %.2f deg, angle %.2f deg, motor %.1f A   (axis 0)\n",
                  pair_at(m, 11), pair_at(m, 13), static_cast<int16_t>(m[40]) / 10.0);
    s += line;
    std::snprintf(line, sizeof line,
                  "  azimuth    target %.2f deg, angle %.2f deg, motor %.1f A   (axis 1)\n",
                  pair_at(m, 15), pair_at(m, 17), static_cast<int16_t>(m[42]) / 10.0);
    s += line;
    std::string axis;
    if (warnings & kAxisNotMoving) axis = axis_not_moving(st.newest);
    const std::vector<std::string> lines = warning_lines(warnings, axis);
    if (lines.empty()) s += "  warnings   none\n";
    for (size_t i = 0; i < lines.size(); ++i)
        s += std::string(i == 0 ? "  warnings   " : "             ") + lines[i] + "\n";
    if ((warnings & kAxisNotMoving) && axis.empty())
        s += std::string("             (") +
             (st.log_read ? "the newest records do not name the axis" : "the log did not answer") +
             ": `vanectl log` lists alarm 6 for the elevation, 33 for the azimuth)\n";
    s += "  supply     24 V AC input " + fmt("%.1f V", m[55] / 10.0) +
         " (the 24 V motor supply is in no register)\n";
    const uint16_t soc_temp = m[57];
    std::snprintf(line, sizeof line,
                  "  battery    not measured in this system (its registers read %.1f V, %.2f A, "
                  "charge %u %%, %d C)\n",
                  m[58] / 10.0, static_cast<int16_t>(m[59]) / 100.0, soc_temp >> 8,
                  static_cast<int8_t>(soc_temp & 0xFF));
    s += line;
    const Register& charger = *find_by_number(56);
    const uint16_t cs[1] = {m[56]};
    s += "  charger    not read in this system (its state byte reads " + decode(charger, cs) +
         ", set by the axis loop)\n";
    s += "  board      " + std::to_string(static_cast<int16_t>(m[39])) + " C\n";
    return s;
}

}  // namespace vanectl
