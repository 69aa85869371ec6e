/*
 * Turns a controller's trace CSV, with an optional world trace, into a PNG of one day, and turns a
 * field trace into a map of its units, drawing both with gnuplot. read_day streams the trace row
 * by row into PlotRow values and builds a DaySummary of the x range, the work-mode bands and the
 * fault marks. Along the way it places each world row by simulated time, handing both kinds of row
 * to callbacks. render_day writes those rows into CSV files in a temporary directory, and
 * plot_script refers to them by column number, so the two must agree on column order. run_gnuplot
 * runs the script and copy_out moves the picture to the requested path. render_field keeps the
 * units of the last instant at or before a chosen time and plots them coloured by state.
 */
#include "programs/vanectl/plot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "programs/vanectl/records.h"

namespace vanectl {
namespace {

// Splits on every comma with no quoting, and drops carriage returns wherever they occur: "a,,b"
// gives three fields and an empty line gives one empty field. A field holding a comma therefore
// shifts the count, which next() reports as a bad row.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : line) {
        if (c == ',') {
            f.push_back(cur);
            cur.clear();
        } else if (c != '\r') {
            cur += c;
        }
    }
    f.push_back(cur);
    return f;
}

// The whole string must parse: "12x" fails, as do "nan" and "inf" through isfinite. *v is written
// even when the result is false, so callers use it only on true.
bool number(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(*v);
}

// Seconds since 1970 of a trace's date and time, or -1 while the calendar is unknown.
double epoch(const std::string& date, const std::string& time) {
    // Years before 2000 count as a calendar not yet read. timegm treats the fields as UTC, so the
    // result is the site's local clock read as UTC, which keeps hours from midnight in local time.
    std::tm t{};
    if (std::sscanf(date.c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3 ||
        std::sscanf(time.c_str(), "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3 ||
        t.tm_year < 2000 || t.tm_mon < 1 || t.tm_mday < 1)
        return -1;
    // struct tm counts years from 1900 and months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(timegm(&t));
}

// A CSV file read a row at a time: the header's columns by name, then each row's fields. A row
// is at most kMaxLine bytes: a trace's are a few hundred.
constexpr size_t kMaxLine = 65536;

// Owns the FILE it opens and closes it on destruction. The header maps column names to indices;
// line_ counts physical lines read, blank ones included, so error messages point at the right
// line.
class CsvReader {
  public:
    ~CsvReader() {
        if (f_) std::fclose(f_);
    }
    // Fails with a message on a missing file, an empty file or a needed column that is absent.
    // When a header repeats a name, the later index overwrites the earlier in columns_, so the
    // last such column wins.
    bool open(const std::string& path, const std::vector<std::string>& needed, std::string* error) {
        path_ = path;
        f_ = std::fopen(path.c_str(), "r");
        if (!f_) {
            *error = "plot: cannot read '" + path + "'";
            return false;
        }
        std::string line;
        // read_line returns true at end of file with got_ false, so an empty file has to be told
        // apart by the separate check below.
        if (!read_line(&line, error)) return false;
        if (!got_) {
            *error = "plot: '" + path + "' is empty";
            return false;
        }
        head_ = split(line);
        for (size_t i = 0; i < head_.size(); ++i) columns_[head_[i]] = i;
        for (const std::string& n : needed)
            if (!columns_.count(n)) {
                *error =
                    "plot: '" + path + "' has no column " + n + " (not a trace of the program?)";
                return false;
            }
        return true;
    }
    // The next row's fields; false at the end (error empty) or on a bad row (error set).
    bool next(std::vector<std::string>* fields, std::string* error) {
        std::string line;
        // Blank lines, and the lone "\r" left by a CRLF blank line since read_line strips only
        // "\n", are skipped but still counted in line_.
        for (;;) {
            if (!read_line(&line, error) || !got_) return false;
            if (!line.empty() && line != "\r") break;
        }
        *fields = split(line);
        // The width check against the header catches truncated rows and fields split by stray
        // commas, with the line number in the message.
        if (fields->size() != head_.size()) {
            *error = "plot: " + path_ + ":" + std::to_string(line_) + ": " +
                     std::to_string(fields->size()) + " fields, the header has " +
                     std::to_string(head_.size());
            return false;
        }
        return true;
    }
    // at() throws std::out_of_range for an unknown name; render_field relies on that to detect a
    // missing sim_s, and other callers check has() or open's needed list first.
    size_t column(const char* name) const { return columns_.at(name); }
    bool has(const char* name) const { return columns_.count(name) != 0; }
    size_t line() const { return line_; }

  private:
    // Joins 4096-byte fgets chunks until one ends in a newline. A last line without a newline
    // still counts, and got_ is true if any chunk was read. The length is checked as chunks
    // accumulate, so an overlong line is rejected without reading all of it; line_ + 1 is used
    // because the line is not yet counted.
    bool read_line(std::string* line, std::string* error) {
        line->clear();
        got_ = false;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, f_)) {
            got_ = true;
            const size_t n = std::strlen(buf);
            const bool end = n > 0 && buf[n - 1] == '\n';
            line->append(buf, end ? n - 1 : n);
            if (line->size() > kMaxLine) {
                *error = "plot: " + path_ + ":" + std::to_string(line_ + 1) +
                         ": a line longer than " + std::to_string(kMaxLine) + " bytes";
                return false;
            }
            if (end) break;
        }
        // fgets returns null both at end of file and on a read error; ferror tells them apart.
        if (std::ferror(f_)) {
            *error = "plot: cannot read '" + path_ + "'";
            return false;
        }
        if (got_) ++line_;
        return true;
    }

    std::string path_;
    FILE* f_ = nullptr;
    std::vector<std::string> head_;
    std::map<std::string, size_t> columns_;
    size_t line_ = 0;
    bool got_ = false;
};

// A single-quoted gnuplot string: nothing inside is interpreted but the doubled quote.
std::string quoted(const std::string& s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'') o += '\'';
        if (c == '\n' || c == '\r') continue;
        o += c;
    }
    return o + "'";
}

// Modes receive these colours in the order they first appear, wrapping after the eighth.
const char* const kBandColours[] = {"#4daf4a", "#377eb8", "#ff7f00", "#984ea3",
                                    "#a65628", "#f781bf", "#999999", "#e41a1c"};

// An angle difference folded into -180..180 degrees (the azimuth crosses north).
double folded(double d) {
    if (!std::isfinite(d)) return NAN;
    d = std::fmod(d, 360.0);
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    return d;
}

// The fault names a mark shows.
std::string mark_text(int axis, unsigned value, bool axis_faults) {
    std::string out;
    if (axis_faults) {
        for (const std::string& n : axis_fault_lines(axis, value))
            out += (out.empty() ? "" : ",") + n.substr(n.find(':') + 1);
    } else {
        out = warning_names(value);
    }
    return out;
}

// The picture to its place under exactly the name given, every write and the close checked:
// a full device or a broken disk is an error, not a success. A file left half written is
// removed.
bool copy_out(const std::string& from, const std::string& to, std::string* error) {
    // A missing or zero-length picture is reported as gnuplot having drawn nothing.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || st.st_size == 0) {
        if (in >= 0) ::close(in);
        *error = "plot: gnuplot wrote no picture";
        return false;
    }
    // O_TRUNC replaces whatever file already has this name; the 0666 mode is reduced by the
    // process umask.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        *error = "plot: cannot write " + to + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    // The loop ends at end of file (read returns 0). EINTR retries; any other read error ends the
    // copy with ok false.
    for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        // Short writes are continued from where they stopped; a write returning 0 counts as
        // failure so the loop cannot spin.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    // errno is saved before fstat and close can overwrite it.
    int why = ok ? 0 : errno;
    struct stat ost {};
    // The type is taken before closing so that only an ordinary file is unlinked on failure; an
    // output naming a device or pipe is never removed.
    const bool regular = ::fstat(out, &ost) == 0 && S_ISREG(ost.st_mode);
    // A failure at close is reported only if the copy itself had succeeded, since some filesystems
    // report delayed write errors only there.
    if (::close(out) != 0 && ok) {
        ok = false;
        why = errno;
    }
    ::close(in);
    if (!ok) {
        *error = "plot: cannot write " + to + ": " + std::strerror(why ? why : EIO);
        if (regular) ::unlink(to.c_str());
    }
    return ok;
}

}  // namespace

// Each row goes to a callback as soon as it is read, and a callback returning false stops the
// reading with false. error is cleared first so that an empty error later means the file simply
// ended. faults0 and faults1 are optional; the columns listed here are not.
bool read_day(const std::string& trace_csv, const std::string& world_csv,
              const std::function<bool(const PlotRow&)>& on_row,
              const std::function<bool(const WorldRow&)>& on_world, DaySummary* out,
              std::string* error) {
    error->clear();
    CsvReader t;
    if (!t.open(trace_csv,
                {"sim_s", "date", "time", "work_mode", "sun_elevation", "target0", "target1",
                 "angle0", "angle1", "warning0"},
                error))
        return false;
    // Per-axis faults are used only when both columns exist; otherwise warning0 alone fills
    // faults[0] and axis 1's faults are never read from the file.
    out->axis_faults = t.has("faults0") && t.has("faults1");
    CsvReader w;
    const bool world = !world_csv.empty();
    // The world file's header is checked before any trace row is handled.
    if (world && !w.open(world_csv, {"sim_s", "axis0_true", "axis1_true"}, error)) return false;
    const size_t c_sim = t.column("sim_s"), c_date = t.column("date"), c_time = t.column("time"),
                 c_mode = t.column("work_mode"), c_sun = t.column("sun_elevation"),
                 c_target[2] = {t.column("target0"), t.column("target1")},
                 c_angle[2] = {t.column("angle0"), t.column("angle1")},
                 c_warning = t.column("warning0");
    // The 0 placeholders are never read, because every use of these columns is guarded by
    // axis_faults.
    const size_t c_faults[2] = {out->axis_faults ? t.column("faults0") : 0,
                                out->axis_faults ? t.column("faults1") : 0};

    // The world trace is written at the same instants as the trace: its rows are taken in step
    // with the trace's, each placed on the hours of its twin, or, without one (the clock set in
    // between cannot move it), by the offset of the last joined one. Rows from before the
    // calendar was known are left out.
    std::vector<std::string> wf;
    // world_pending means wf holds a row whose world_s is parsed but not yet placed; world_done is
    // set at the world file's end or on its error; offset maps simulated seconds to plot hours.
    bool world_pending = false, world_done = !world;
    double world_s = 0, offset = 0, first_x = 0, first_s = 0;
    // World rows whose sim_s does not parse are skipped. The lambda returns false only when the
    // world file stopped with an error.
    auto next_world = [&]() {
        world_pending = false;
        while (!world_done) {
            if (!w.next(&wf, error)) {
                world_done = true;
                return error->empty();
            }
            if (number(wf[w.column("sim_s")], &world_s)) {
                world_pending = true;
                return true;
            }
        }
        return true;
    };
    // Angles that do not parse become NaN rather than failing the row.
    auto place_world = [&](double x) {
        WorldRow p;
        p.x = x;
        double v = 0;
        p.angle[0] = number(wf[w.column("axis0_true")], &v) ? v : NAN;
        p.angle[1] = number(wf[w.column("axis1_true")], &v) ? v : NAN;
        ++out->world_rows;
        return on_world(p);
    };
    // The world rows up to simulated time `until` (all that are left when null), the trace's row
    // at `until` placed at `x`.
    auto world_up_to = [&](const double* until, double x) {
        if (!world_pending && !world_done && !next_world()) return false;
        while (world_pending && (until == nullptr || world_s <= *until)) {
            bool ok = true;
            // The twin is found by exact equality, which holds when both files print sim_s with
            // the same text.
            if (until != nullptr && world_s == *until) {
                offset = x - world_s / 3600;
                ok = place_world(x);
            } else if (out->rows > 0 && world_s >= first_s) {
                ok = place_world(world_s / 3600 + offset);
            }
            if (!ok || !next_world()) return false;
        }
        return true;
    };

    // The midnight is taken from the first dated row, and every x counts hours from it, so a
    // second day continues past 24.
    double midnight = -1;
    unsigned last_warning[2] = {0, 0};
    std::vector<std::string> r;
    while (t.next(&r, error)) {
        const double e = epoch(r[c_date], r[c_time]);
        // Undated rows are skipped before anything is counted, so they affect neither the bands,
        // the marks nor first_s.
        if (e < 0) continue;  // before the controller has read its calendar
        if (midnight < 0) {
            midnight = std::floor(e / 86400) * 86400;
            out->x_label = "site local time (hours from midnight of " + r[c_date] + ")";
            out->first_date = r[c_date];
        }
        PlotRow p;
        p.x = (e - midnight) / 3600;
        // sim_s is required on every dated row, since world rows are matched by it.
        if (!number(r[c_sim], &p.sim_s)) {
            *error = "plot: " + trace_csv + ":" + std::to_string(t.line()) + ": bad sim_s";
            return false;
        }
        double v = 0;
        // A mode that does not parse becomes -1; bands of -1 are neither coloured nor drawn.
        p.mode = number(r[c_mode], &v) ? static_cast<int>(v) : -1;
        auto num = [&](size_t c) { return number(r[c], &v) ? v : NAN; };
        p.sun_elevation = num(c_sun);
        for (int a = 0; a < 2; ++a) {
            p.target[a] = num(c_target[a]);
            p.angle[a] = num(c_angle[a]);
            if (out->axis_faults)
                p.faults[a] =
                    static_cast<unsigned>(std::strtoul(r[c_faults[a]].c_str(), nullptr, 16));
        }
        if (!out->axis_faults)
            p.faults[0] = static_cast<unsigned>(std::strtoul(r[c_warning].c_str(), nullptr, 16));
        // The first counted row fixes the x range start and the offset used for world rows that
        // come before any twin.
        if (out->rows == 0) {
            out->x_first = p.x;
            first_x = p.x;
            first_s = p.sim_s;
            offset = first_x - first_s / 3600;
        }
        out->x_last = p.x;
        ++out->rows;
        // A stretch of one mode ends where the next row begins.
        if (!out->bands.empty()) out->bands.back().to = p.x;
        if (out->bands.empty() || out->bands.back().mode != p.mode)
            out->bands.push_back({p.x, p.x, p.mode});
        // A mark where an axis's faults change to something set, the first few times.
        for (int a = 0; a < 2; ++a) {
            // Only a change to a non-zero value marks, at most four per axis: the values 0, 4, 4,
            // 0, 4 mark the second and fifth rows.
            if (p.faults[a] && p.faults[a] != last_warning[a] && out->marks[a].size() < 4)
                out->marks[a].push_back({p.x, p.faults[a]});
            last_warning[a] = p.faults[a];
        }
        if (!on_row(p)) return false;
        // World rows are placed after their trace row, so the world callback can pair a twin with
        // that last trace row.
        if (!world_up_to(&p.sim_s, p.x)) return false;
    }
    // The loop ends either at end of file, with error empty, or at a bad row with error set.
    if (!error->empty()) return false;
    if (out->rows == 0) {
        *error = "plot: '" + trace_csv + "' has no row with a known date and time";
        return false;
    }
    // The world rows left after the last trace row are placed by the last offset; x is unused when
    // until is null.
    return world_up_to(nullptr, 0);
}

// The column numbers used here follow render_day's data file: 1 x, 2 and 3 target and angle of
// axis 0, 4 and 5 of axis 1, 6 sun elevation, 7 mode, 8 and 9 fault flags, 10 and 11 tracking
// errors. The world and errors files have x followed by one value per axis.
std::string plot_script(const DaySummary& d, const std::string& data_path,
                        const std::string& world_path, const std::string& error_path,
                        const std::string& output, const PlotStyle& style) {
    std::ostringstream s;
    // x1 is kept at least one minute past x0, so a trace of one row still has a range that is not
    // empty.
    const double x0 = d.x_first, x1 = std::max(d.x_last, x0 + 1.0 / 60);
    const double span = x1 - x0;
    // Example: a 10-hour span is over 4, so ticks fall every hour; a 30-hour span ticks every 2
    // hours.
    const double step = span > 36 ? 6 : span > 12 ? 2 : span > 4 ? 1 : span > 2 ? 0.5 : 0.25;
    // The y2 range of 0 to 1 is what the fault points, drawn at 0.95 on axes x1y2, are placed
    // against.
    s << "set terminal pngcairo noenhanced size 1400,1300 font 'sans,11'\n"
      << "set output " << quoted(output) << "\n"
      << "set datafile separator ','\n"
      << "set datafile missing 'NaN'\n"
      << "set xrange [" << x0 << ":" << x1 << "]\n"
      << "set xtics " << step << "\nset mxtics 2\nset grid xtics ytics\n"
      << "set key outside right top vertical Left reverse samplen 2\n"
      << "set lmargin 10\nset rmargin 34\n"
      << "set y2range [0:1]\nunset y2tics\n";

    // Mode bands: one rectangle per stretch of one work mode, in every panel.
    std::map<int, const char*> colour;
    // The colour index is the map's size when a mode is first met, so modes are coloured in order
    // of first appearance.
    for (const DaySummary::Band& band : d.bands)
        if (band.mode >= 0 && !colour.count(band.mode))
            colour[band.mode] = kBandColours[colour.size() % std::size(kBandColours)];
    // Objects are numbered from 1 and stay set through the whole multiplot, so every panel shows
    // the bands behind its curves.
    int object = 1;
    for (const DaySummary::Band& band : d.bands) {
        const double a = band.from, b = band.to;
        const int m = band.mode;
        // Stretches of an unreadable mode are left without a rectangle.
        if (m < 0) continue;
        s << "set object " << object++ << " rect from " << a << ", graph 0 to " << b
          << ", graph 1 behind fillcolor rgb '" << colour[m]
          << "' fillstyle transparent solid 0.18 noborder\n";
    }
    // A mark where an axis's faults are set, named, the first times.
    std::string axis_labels[2];
    // Label numbers run across both axes so none overwrites another; each axis's labels are set
    // just before its own panel and cleared after it.
    int label = 1;
    for (int a = 0; a < 2; ++a) {
        for (const DaySummary::Mark& m : d.marks[a]) {
            std::ostringstream l;
            l << "set label " << label++ << " " << quoted(mark_text(a, m.value, d.axis_faults))
              << " at " << m.x << ", graph 0.86 font ',8' textcolor rgb '#c00000' front\n";
            axis_labels[a] += l.str();
        }
    }

    // Const: a plain std::string would pick std::quoted (for reading) over ours.
    const std::string title = style.title.empty() ? "A day of the controller, " + d.first_date +
                                                        " (" + style.trace_name + ")"
                                                  : style.title;
    // Axis 0 is drawn as the elevation and axis 1 as the azimuth.
    const char* const axis_name[2] = {"elevation (axis 0)", "azimuth (axis 1)"};
    const std::string data = quoted(data_path);
    const std::string world = quoted(world_path);
    const std::string errors = quoted(error_path);
    // Four panels, one under another: the two axes, the tracking error and the sun. The x tick
    // labels stay blank until the last panel switches them on.
    s << "set multiplot layout 4,1 title " << quoted(title) << " font ',14'\n"
      << "set format x ''\nset xlabel ''\n";
    for (int a = 0; a < 2; ++a) {
        // Axis 0 uses columns 2, 3 and 8; axis 1 uses 4, 5 and 9.
        const int target = 2 + 2 * a, angle = 3 + 2 * a, warn = 8 + a;
        s << axis_labels[a] << "set ylabel " << quoted(std::string(axis_name[a]) + " (deg)") << "\n"
          << "plot " << data << " using 1:" << target
          << " with lines lw 2 dt 2 lc rgb '#1f4e9e' title 'target', \\\n"
          << "     " << data << " using 1:" << angle
          << " with lines lw 1.5 lc rgb '#d95f02' title 'measured'";
        // The true-angle curve appears only when at least one world row was written.
        if (d.world_rows > 0)
            s << ", \\\n     " << world << " using 1:" << 2 + a
              << " with lines lw 1 lc rgb '#222222' title 'true (world)'";
        // A set fault flag is drawn at 0.95 of the panel's height; a 0 turns into NaN and draws
        // nothing.
        s << ", \\\n     " << data << " using 1:($" << warn
          << " > 0 ? 0.95 : NaN) axes x1y2 with points pt 11 ps 0.7 lc rgb '#c00000' title "
          << (d.axis_faults ? "'a fault of this axis'" : "'warning word set (either axis)'") << "\n"
          << "unset label\n";
    }
    // The error: target less measured (what the axis loop still has to go; inside the dead
    // band it stands still) and, with the world, measured less true (what the encoders miss).
    // Slews of many degrees are cut at the panel's edge.
    const double band = style.dead_band;
    // Example: a dead band of 0.1 degrees gives a range of plus or minus 1, and one of 0.5 gives
    // plus or minus 2.5; larger errors are clipped at the panel's edge.
    const double limit = std::max(1.0, 5 * band);
    char range[96];
    std::snprintf(range, sizeof range, "set yrange [%g:%g]\n", -limit, limit);
    s << range << "set ylabel 'tracking error (deg)'\n"
      << "plot " << data
      << " using 1:10 with lines lw 1.5 lc rgb '#1f4e9e' title 'elevation: target - measured', "
         "\\\n     "
      << data
      << " using 1:11 with lines lw 1.5 lc rgb '#7570b3' title 'azimuth: target - measured'";
    if (d.world_rows > 0)
        s << ", \\\n     " << errors
          << " using 1:2 with lines lw 1 lc rgb '#d95f02' title 'elevation: measured - true', "
             "\\\n     "
          << errors
          << " using 1:3 with lines lw 1 lc rgb '#e7298a' title 'azimuth: measured - true'";
    // The dead band is drawn as two constant lines at plus and minus band, only the first of them
    // named in the key.
    char dead[256];
    std::snprintf(dead, sizeof dead,
                  ", \\\n     %g with lines lw 1 dt 3 lc rgb '#444444' title 'dead band +-%g', "
                  "\\\n     %g with lines lw 1 dt 3 lc rgb '#444444' notitle\n",
                  band, band, -band);
    // The fixed error range is undone so the sun panel scales itself.
    s << dead << "set autoscale y\n";
    s << "set format x '%g'\nset xlabel " << quoted(d.x_label) << "\n"
      << "set ylabel 'sun elevation (deg)'\n"
      << "plot " << data
      << " using 1:6 with lines lw 2 lc rgb '#e6ab02' title 'sun elevation', \\\n"
      << "     0 with lines lc rgb '#888888' dt 3 notitle";
    // Plotting NaN draws nothing but adds one key entry per mode colour, listed in mode-number
    // order, which is the map's order.
    for (auto [m, c] : colour)
        s << ", \\\n     NaN with boxes fillstyle transparent solid 0.35 noborder lc rgb '" << c
          << "' title " << quoted(mode_label(static_cast<uint16_t>(m)));
    s << "\nunset multiplot\n";
    return s.str();
}

namespace {

// gnuplot gets the script's path only: no shell, nothing of the user's text in argv. It draws
// into the temporary directory; the picture is copied to its place after.
bool run_gnuplot(const std::string& script, const std::string& log, const std::string& picture,
                 const std::string& output, std::string* error) {
    // The child sends its stdout and stderr into the log and looks gnuplot up on PATH; if exec
    // fails it exits with 127, which the parent reports as gnuplot not installed.
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execlp("gnuplot", "gnuplot", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // A failed fork or wait leaves a status of -1, which the exit checks below report as a
    // failure.
    if (pid < 0 || waitpid(pid, &status, 0) < 0) status = -1;
    std::ifstream errf(log);
    std::string first;
    std::string line;
    // The first line of the log that is not blank becomes the reason shown in a failure message.
    while (std::getline(errf, line))
        if (first.empty() && !line.empty() && line.find_first_not_of(' ') != std::string::npos)
            first = line;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = WIFEXITED(status) && WEXITSTATUS(status) == 127
                     ? "plot: gnuplot is not installed (Debian: gnuplot-nox)"
                     : "plot: gnuplot failed" + (first.empty() ? "" : ": " + first);
        return false;
    }
    // Success needs the picture to have reached its final place too.
    return copy_out(picture, output, error);
}
// A temporary directory, removed with everything in it when it goes.
struct TempDir {
    std::string path;
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    bool make(std::string* error) {
        char tmpl[] = "/tmp/vanectl-plot-XXXXXX";
        if (!mkdtemp(tmpl)) {
            *error = "plot: cannot make a temporary directory";
            return false;
        }
        path = tmpl;
        return true;
    }
};

}  // namespace

// bad_input tells the caller whether the failure lay in the input CSVs rather than in writing
// files or running gnuplot. Cleanup is declared right after the directory exists, so every return
// removes it.
bool render_day(const std::string& trace_csv, const std::string& world_csv,
                const std::string& output, const PlotStyle& style, DaySummary* summary,
                std::string* error, bool* bad_input) {
    *bad_input = false;
    char tmpl[] = "/tmp/vanectl-plot-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "plot: cannot make a temporary directory";
        return false;
    }
    const std::string dir = tmpl;
    const std::string data = dir + "/day.csv", world = dir + "/world.csv",
                      errors = dir + "/errors.csv", script = dir + "/day.gp",
                      log = dir + "/gnuplot.err", picture = dir + "/day.png";
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    // The rows go to the data files as they are read.
    {
        FILE* fd = std::fopen(data.c_str(), "w");
        FILE* fw = std::fopen(world.c_str(), "w");
        FILE* fe = std::fopen(errors.c_str(), "w");
        // written turns false at the first failed write and stays false; the callbacks then return
        // false and read_day stops.
        bool written = fd != nullptr && fw != nullptr && fe != nullptr;
        PlotRow last;
        bool have_last = false;
        auto row = [&](const PlotRow& r) {
            // The order of these fields defines the column numbers in plot_script. Fault words
            // become 0 or 1 flags, and the errors are folded: target 359 against measured 1 gives
            // -358, folded to 2.
            written =
                written && std::fprintf(fd, "%.5f,%.4f,%.4f,%.4f,%.4f,%.4f,%d,%u,%u,%.4f,%.4f\n",
                                        r.x, r.target[0], r.angle[0], r.target[1], r.angle[1],
                                        r.sun_elevation, r.mode, r.faults[0] ? 1u : 0u,
                                        r.faults[1] ? 1u : 0u, folded(r.target[0] - r.angle[0]),
                                        folded(r.target[1] - r.angle[1])) > 0;
            if (!written) *error = "plot: cannot write the data file in " + dir;
            last = r;
            have_last = true;
            return written;
        };
        auto world_row = [&](const WorldRow& r) {
            written =
                written && std::fprintf(fw, "%.5f,%.4f,%.4f\n", r.x, r.angle[0], r.angle[1]) > 0;
            // The world's row of the same instant as the trace's last one: the encoders' miss.
            if (written && have_last && r.x == last.x)
                written =
                    std::fprintf(fe, "%.5f,%.4f,%.4f\n", r.x, folded(last.angle[0] - r.angle[0]),
                                 folded(last.angle[1] - r.angle[1])) > 0;
            if (!written) *error = "plot: cannot write the data file in " + dir;
            return written;
        };
        // read_day is not run at all when one of the three files could not be opened.
        const bool read = written && read_day(trace_csv, world_csv, row, world_row, summary, error);
        // fclose is checked because buffered output may fail only when it is flushed.
        if (fd && std::fclose(fd) != 0) written = false;
        if (fw && std::fclose(fw) != 0) written = false;
        if (fe && std::fclose(fe) != 0) written = false;
        if (!read || !written) {
            *bad_input = read == false && written;
            // A write failure replaces any message, and an empty one gets this message.
            if (error->empty() || (read && !written))
                *error = "plot: cannot write the data files in " + dir;
            return false;
        }
        std::ofstream g(script);
        g << plot_script(*summary, data, world, errors, picture, style);
        if (!g.flush()) {
            *error = "plot: cannot write the gnuplot script in " + dir;
            return false;
        }
    }
    // gnuplot runs after the block, so every data file and the script are closed before it reads
    // them.
    return run_gnuplot(script, log, picture, output, error);
}

// The states a field's units are shown in, in the legend's order, with their colours: the mode
// table's classes (the console's colours for the ones it shares), then what the field knows
// besides; "other" takes whatever an older trace names otherwise.
const struct {
    const char* state;
    const char* colour;
    bool hollow;  // no board running
} kFieldStates[] = {
    {"tracking", "#1a9641", false}, {"stopped", "#7f7f7f", false}, {"protective", "#2b83ba", false},
    {"wind", "#1f6fd1", false},     {"rain", "#17a2b8", false},    {"manual", "#e08a00", false},
    {"service", "#b5a000", false},  {"faulted", "#d7191c", false}, {"updating", "#fdae61", false},
    {"starting", "#c8c8c8", false}, {"off", "#000000", true},      {"gone", "#000000", true},
    {"other", "#984ea3", false}};

// bad_input starts true so that any failure while reading the CSV counts as bad input; it turns
// false once the units to draw are chosen, so later failures are the environment's.
bool render_field(const std::string& field_csv, double at, const std::string& output,
                  const std::string& title, FieldSummary* summary, std::string* error,
                  bool* bad_input) {
    *bad_input = true;
    CsvReader in;
    if (!in.open(field_csv, {"unit", "x", "y", "state"}, error)) {
        // The hint is added only to the missing-column message.
        if (error->find("has no column") != std::string::npos)
            *error += " (a field trace of vanefield --field-trace)";
        return false;
    }
    bool timed = true;
    size_t c_time = 0;
    // sim_s is optional. column() throws when it is absent, and then t stays 0 on every row, so
    // all rows form a single instant.
    try {
        c_time = in.column("sim_s");
    } catch (const std::out_of_range&) {
        timed = false;
    }
    const size_t c_unit = in.column("unit"), c_x = in.column("x"), c_y = in.column("y"),
                 c_state = in.column("state");
    // The rows of one instant, the last one at or before `at` (the last of all when `at` < 0).
    struct Unit {
        std::string name, state;
        double x, y;
    };
    std::vector<Unit> shown, current;
    double shown_t = -1, current_t = -1;
    std::vector<std::string> r;
    while (in.next(&r, error)) {
        double t = 0, x = 0, y = 0;
        if (timed && !number(r[c_time], &t)) {
            *error = "plot: " + field_csv + ":" + std::to_string(in.line()) + ": no time";
            return false;
        }
        if (!number(r[c_x], &x) || !number(r[c_y], &y)) {
            *error = "plot: " + field_csv + ":" + std::to_string(in.line()) + ": no position";
            return false;
        }
        // Rows are taken in file order and reading stops at the first one past at. Example: with
        // at 30 and times 0, 0, 10, 10, 40, it stops at 40 and shows the two rows of time 10.
        if (at >= 0 && t > at) break;
        // A new time value starts a new instant; rows sharing one time are treated as one snapshot
        // of the field.
        if (t != current_t) {
            current.clear();
            current_t = t;
        }
        current.push_back({r[c_unit], r[c_state], x, y});
        shown = current;
        shown_t = current_t;
    }
    if (!error->empty()) return false;
    if (shown.empty()) {
        *error =
            "plot: '" + field_csv + "' has no unit" + (at >= 0 ? " at or before that time" : "");
        return false;
    }
    *bad_input = false;
    summary->units = shown.size();
    summary->at = shown_t;
    TempDir dir;
    if (!dir.make(error)) return false;
    const std::string data = dir.path + "/field.csv", script = dir.path + "/field.gp",
                      log = dir.path + "/gnuplot.err", picture = dir.path + "/field.png";
    std::map<std::string, size_t> count;
    {
        std::ofstream d(data);
        for (const Unit& u : shown) {
            // A state not in the table falls to "other"; the loop keeps the last match.
            size_t k = std::size(kFieldStates) - 1;
            for (size_t i = 0; i < std::size(kFieldStates); ++i)
                if (u.state == kFieldStates[i].state) k = i;
            ++count[kFieldStates[k].state];
            std::string name = u.name;
            // Commas in a unit's name become spaces so that the data file's columns stay aligned.
            std::replace(name.begin(), name.end(), ',', ' ');
            d << u.x << "," << u.y << "," << k << "," << name << "\n";
        }
        if (!d.flush()) {
            *error = "plot: cannot write the data file in " + dir.path;
            return false;
        }
    }
    // A square around the units, whatever their spread: metres alike on both axes.
    double x0 = shown[0].x, x1 = x0, y0 = shown[0].y, y1 = y0;
    for (const Unit& u : shown) {
        x0 = std::min(x0, u.x);
        x1 = std::max(x1, u.x);
        y0 = std::min(y0, u.y);
        y1 = std::max(y1, u.y);
    }
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    // Example: units spread over 100 m by 40 m give half = 56, a 112 m square around their centre;
    // the 10 m floor keeps a single unit from giving a zero-size range. size ratio -1 keeps metres
    // equal on both axes.
    const double half = std::max({x1 - x0, y1 - y0, 10.0}) * 0.56;
    std::ostringstream g;
    char heading[256];
    // snprintf cuts the heading at 255 characters. The temporary string of the time part lives
    // until the end of the call, so its c_str stays valid throughout.
    std::snprintf(
        heading, sizeof heading, "%s (%zu units%s)", title.c_str(), shown.size(),
        timed ? (", " + std::to_string(static_cast<long long>(shown_t)) + " s").c_str() : "");
    g << "set terminal pngcairo noenhanced size 1200,1000 font 'sans,11'\n"
      << "set output " << quoted(picture) << "\n"
      << "set datafile separator ','\n"
      << "set title " << quoted(heading) << " font ',14'\n"
      << "set size ratio -1\nset grid\n"
      << "set xrange [" << cx - half << ":" << cx + half << "]\n"
      << "set yrange [" << cy - half << ":" << cy + half << "]\n"
      << "set xlabel 'east (m)'\nset ylabel 'north (m)'\n"
      << "set key outside right top vertical Left reverse\n"
      << "plot ";
    bool first = true;
    for (size_t i = 0; i < std::size(kFieldStates); ++i) {
        if (!count.count(kFieldStates[i].state)) continue;
        // One plot element per state present, in table order, so the key follows the table. The
        // test on column 3 selects that state's rows and turns the rest into NaN.
        g << (first ? "" : ", \\\n     ") << quoted(data) << " using 1:($3 == " << i
          << " ? $2 : NaN) with points pt " << (kFieldStates[i].hollow ? 6 : 7)
          << " ps 1.6 lc rgb '" << kFieldStates[i].colour << "' title "
          << quoted(std::string(kFieldStates[i].state) + " (" +
                    std::to_string(count[kFieldStates[i].state]) + ")");
        first = false;
    }
    // Unit names are drawn only for fields of up to 300 units.
    if (shown.size() <= 300)
        g << ", \\\n     " << quoted(data)
          << " using 1:2:4 with labels offset 0,1 font ',8' notitle";
    g << "\n";
    {
        std::ofstream f(script);
        f << g.str();
        if (!f.flush()) {
            *error = "plot: cannot write the gnuplot script in " + dir.path;
            return false;
        }
    }
    // TempDir removes the directory, picture and log included, once this returns.
    return run_gnuplot(script, log, picture, output, error);
}

}  // namespace vanectl
