#include "programs/vanectl/plot.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "programs/vanectl/records.h"

namespace vanectl {
namespace {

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

bool number(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(*v);
}

// Seconds since 1970 of a trace's date and time, or -1 while the calendar is unknown.
double epoch(const std::string& date, const std::string& time) {
    std::tm t{};
    if (std::sscanf(date.c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3 ||
        std::sscanf(time.c_str(), "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3 ||
        t.tm_year < 2000 || t.tm_mon < 1 || t.tm_mday < 1)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(timegm(&t));
}

struct Csv {
    std::map<std::string, size_t> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<size_t> lines;
};

bool read_csv(const std::string& path, const std::vector<std::string>& needed, Csv* csv,
              std::string* error) {
    std::ifstream f(path);
    if (!f) {
        *error = "plot: cannot read '" + path + "'";
        return false;
    }
    std::string line;
    if (!std::getline(f, line)) {
        *error = "plot: '" + path + "' is empty";
        return false;
    }
    const auto head = split(line);
    for (size_t i = 0; i < head.size(); ++i) csv->columns[head[i]] = i;
    for (const std::string& n : needed)
        if (!csv->columns.count(n)) {
            *error = "plot: '" + path + "' has no column " + n + " (not a trace of the program?)";
            return false;
        }
    size_t n = 1;
    while (std::getline(f, line)) {
        ++n;
        if (line.empty()) continue;
        auto fields = split(line);
        if (fields.size() != head.size()) {
            *error = "plot: " + path + ":" + std::to_string(n) + ": " +
                     std::to_string(fields.size()) + " fields, the header has " +
                     std::to_string(head.size());
            return false;
        }
        csv->rows.push_back(std::move(fields));
        csv->lines.push_back(n);
    }
    return true;
}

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

const char* const kBandColours[] = {"#4daf4a", "#377eb8", "#ff7f00", "#984ea3",
                                    "#a65628", "#f781bf", "#999999", "#e41a1c"};

std::string mode_label(int code) {
    char b[64];
    std::snprintf(b, sizeof b, "%s (0x%02X)", mode_name(static_cast<uint16_t>(code)).c_str(), code);
    return b;
}

}  // namespace

bool load_day(const std::string& trace_csv, const std::string& world_csv, DayData* out,
              std::string* error) {
    Csv t;
    if (!read_csv(trace_csv,
                  {"sim_s", "date", "time", "work_mode", "sun_elevation", "target0", "target1",
                   "angle0", "angle1", "warning0", "warning1"},
                  &t, error))
        return false;
    auto col = [&](const std::vector<std::string>& r, const char* name) -> const std::string& {
        return r[t.columns[name]];
    };
    double midnight = -1;
    std::map<std::string, double> x_of;  // sim_s as written -> x
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const auto& r = t.rows[i];
        const double e = epoch(col(r, "date"), col(r, "time"));
        if (e < 0) continue;  // before the controller has read its calendar
        if (midnight < 0) {
            midnight = std::floor(e / 86400) * 86400;
            out->x_label = "site local time (hours from midnight of " + col(r, "date") + ")";
        }
        PlotRow p;
        p.x = (e - midnight) / 3600;
        if (!number(col(r, "sim_s"), &p.sim_s)) {
            *error = "plot: " + trace_csv + ":" + std::to_string(t.lines[i]) + ": bad sim_s";
            return false;
        }
        double v = 0;
        p.mode = number(col(r, "work_mode"), &v) ? static_cast<int>(v) : -1;
        auto num = [&](const char* name) { return number(col(r, name), &v) ? v : NAN; };
        p.sun_elevation = num("sun_elevation");
        p.target[0] = num("target0");
        p.target[1] = num("target1");
        p.angle[0] = num("angle0");
        p.angle[1] = num("angle1");
        for (int a = 0; a < 2; ++a)
            p.warning[a] = static_cast<unsigned>(
                std::strtoul(col(r, a ? "warning1" : "warning0").c_str(), nullptr, 16));
        x_of[col(r, "sim_s")] = p.x;
        out->rows.push_back(p);
    }
    if (out->rows.empty()) {
        *error = "plot: '" + trace_csv + "' has no row with a known date and time";
        return false;
    }
    if (world_csv.empty()) return true;
    Csv w;
    if (!read_csv(world_csv, {"sim_s", "axis0_true", "axis1_true"}, &w, error)) return false;
    // The two traces are written at the same instants; a row without its twin (the clock set
    // in between cannot move it) is placed by the offset of the last joined one.
    double offset = out->rows.front().x - out->rows.front().sim_s / 3600;
    for (const auto& r : w.rows) {
        WorldRow p;
        double s = 0;
        if (!number(r[w.columns["sim_s"]], &s)) continue;
        if (auto it = x_of.find(r[w.columns["sim_s"]]); it != x_of.end()) {
            p.x = it->second;
            offset = p.x - s / 3600;
        } else if (s / 3600 + offset < out->rows.front().x) {
            continue;  // before the calendar was known
        } else {
            p.x = s / 3600 + offset;
        }
        double v = 0;
        p.angle[0] = number(r[w.columns["axis0_true"]], &v) ? v : NAN;
        p.angle[1] = number(r[w.columns["axis1_true"]], &v) ? v : NAN;
        out->world.push_back(p);
    }
    return true;
}

std::string plot_script(const DayData& d, const std::string& data_path,
                        const std::string& world_path, const std::string& output,
                        const std::string& title) {
    std::ostringstream s;
    const double x0 = d.rows.front().x, x1 = std::max(d.rows.back().x, x0 + 1.0 / 60);
    const double span = x1 - x0;
    const double step = span > 36 ? 6 : span > 12 ? 2 : span > 4 ? 1 : span > 2 ? 0.5 : 0.25;
    s << "set terminal pngcairo noenhanced size 1400,1050 font 'sans,11'\n"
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
    std::vector<std::tuple<double, double, int>> bands;
    for (size_t i = 0; i < d.rows.size(); ++i) {
        const int m = d.rows[i].mode;
        const double end = i + 1 < d.rows.size() ? d.rows[i + 1].x : d.rows[i].x;
        if (!bands.empty() && std::get<2>(bands.back()) == m)
            std::get<1>(bands.back()) = end;
        else
            bands.emplace_back(d.rows[i].x, end, m);
        if (m >= 0 && !colour.count(m))
            colour[m] = kBandColours[colour.size() % std::size(kBandColours)];
    }
    int object = 1;
    for (auto [a, b, m] : bands) {
        if (m < 0) continue;
        s << "set object " << object++ << " rect from " << a << ", graph 0 to " << b
          << ", graph 1 behind fillcolor rgb '" << colour[m]
          << "' fillstyle transparent solid 0.18 noborder\n";
    }
    // A mark where a warning word changes to something set, with its value the first times.
    std::string axis_labels[2];
    int label = 1;
    for (int a = 0; a < 2; ++a) {
        unsigned last = 0;
        int shown = 0;
        for (const PlotRow& r : d.rows) {
            if (r.warning[a] && r.warning[a] != last && shown < 4) {
                char b[64];
                std::snprintf(b, sizeof b, "0x%08X", r.warning[a]);
                std::ostringstream l;
                l << "set label " << label++ << " " << quoted(b) << " at " << r.x
                  << ", graph 0.86 font ',8' textcolor rgb '#c00000' front\n";
                axis_labels[a] += l.str();
                ++shown;
            }
            last = r.warning[a];
        }
    }

    const std::string data = quoted(data_path);
    const std::string world = quoted(world_path);
    s << "set multiplot layout 3,1 title " << quoted(title) << " font ',14'\n"
      << "set format x ''\nset xlabel ''\n";
    for (int a = 0; a < 2; ++a) {
        const int target = 2 + 2 * a, angle = 3 + 2 * a, warn = 8 + a;
        s << axis_labels[a] << "set ylabel 'axis " << a << " angle (deg)'\n"
          << "plot " << data << " using 1:" << target
          << " with lines lw 2 dt 2 lc rgb '#1f4e9e' title 'target', \\\n"
          << "     " << data << " using 1:" << angle
          << " with lines lw 1.5 lc rgb '#d95f02' title 'measured'";
        if (!d.world.empty())
            s << ", \\\n     " << world << " using 1:" << 2 + a
              << " with lines lw 1 lc rgb '#222222' title 'true (world)'";
        s << ", \\\n     " << data << " using 1:($" << warn
          << " > 0 ? 0.95 : NaN) axes x1y2 with points pt 11 ps 0.7 lc rgb '#c00000' "
             "title 'warning/fault word set'\n"
          << "unset label\n";
    }
    s << "set format x '%g'\nset xlabel " << quoted(d.x_label) << "\n"
      << "set ylabel 'sun elevation (deg)'\n"
      << "plot " << data
      << " using 1:6 with lines lw 2 lc rgb '#e6ab02' title 'sun elevation', \\\n"
      << "     0 with lines lc rgb '#888888' dt 3 notitle";
    for (auto [m, c] : colour)
        s << ", \\\n     NaN with boxes fillstyle transparent solid 0.35 noborder lc rgb '" << c
          << "' title " << quoted(mode_label(m));
    s << "\nunset multiplot\n";
    return s.str();
}

bool render_day(const DayData& d, const std::string& output, const std::string& title,
                std::string* error) {
    char tmpl[] = "/tmp/vanectl-plot-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "plot: cannot make a temporary directory";
        return false;
    }
    const std::string dir = tmpl;
    const std::string data = dir + "/day.csv", world = dir + "/world.csv", script = dir + "/day.gp",
                      log = dir + "/gnuplot.err";
    {
        std::ofstream f(data);
        char b[256];
        for (const PlotRow& r : d.rows) {
            std::snprintf(b, sizeof b, "%.5f,%.4f,%.4f,%.4f,%.4f,%.4f,%d,%u,%u\n", r.x, r.target[0],
                          r.angle[0], r.target[1], r.angle[1], r.sun_elevation, r.mode,
                          r.warning[0] ? 1u : 0u, r.warning[1] ? 1u : 0u);
            f << b;
        }
        std::ofstream w(world);
        for (const WorldRow& r : d.world) {
            std::snprintf(b, sizeof b, "%.5f,%.4f,%.4f\n", r.x, r.angle[0], r.angle[1]);
            w << b;
        }
        std::ofstream g(script);
        g << plot_script(d, data, world, output, title);
    }
    // gnuplot gets the script's path only: no shell, nothing of the user's text in argv.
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
    if (pid < 0 || waitpid(pid, &status, 0) < 0) status = -1;
    std::ifstream errf(log);
    std::string first;
    std::string line;
    while (std::getline(errf, line))
        if (first.empty() && !line.empty() && line.find_first_not_of(' ') != std::string::npos)
            first = line;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = WIFEXITED(status) && WEXITSTATUS(status) == 127
                     ? "plot: gnuplot is not installed (Debian: gnuplot-nox)"
                     : "plot: gnuplot failed" + (first.empty() ? "" : ": " + first);
        return false;
    }
    if (!std::filesystem::exists(output, ec)) {
        *error = "plot: gnuplot wrote no " + output;
        return false;
    }
    return true;
}

}  // namespace vanectl
