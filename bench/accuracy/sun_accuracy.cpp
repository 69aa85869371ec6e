// Tracking accuracy against an independent reference (the NREL solar position algorithm):
// per axis the maximum, RMS and 99th percentile of
//   - the firmware's sun position (exact and precise models) against the reference,
//   - the axis targets of the main and the reflection configurations against the ideal targets
//     computed in double precision from the reference with the same receiver geometry,
//   - the true axis angles of a simulated tracking day (the program's --world-trace) against the
//     ideal targets,
// for each run SITE@DATE (local date; a whole day). The sun and target rows come from the
// firmware's functions in this process; only the true-angle rows run the program, one day per
// run and model, in sequence.
//
//   sun_accuracy [--runs SITE@DATE,...] [--every SECONDS] [--solvane PATH]
//                [--solvane-precise PATH] [--no-motors] [--reuse] [--work DIR] [--out FILE]
//                [--pictures DIR --vanectl PATH]
//
// SITE is shanghai (31.2 N), golden (39.7 N) or alice (23.7 S). With --out the tables replace
// the section between the accuracy markers of FILE (the rest of the file is kept); without it
// they go to standard output. Each day is kept under --work (default /tmp/sun_accuracy) with its
// wall time; --reuse analyses the days found there again and runs none, so that a report can be
// finished from days run earlier (a day takes minutes). With --pictures, each day of the default
// (exact) model is also drawn by `vanectl plot` from the same two traces, as DIR/SITE-DATE.png.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AstronomicalAlgorithms.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "WorkModeManager.h"
#include "spa.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

struct Site {
    const char* key;
    const char* name;
    float latitude, longitude, time_zone;
};
const Site kSites[] = {
    {"shanghai", "Shanghai 31.2 N 121.5 E", 31.2f, 121.5f, 8.0f},
    {"golden", "Golden 39.7 N 105.2 W", 39.7f, -105.2f, -7.0f},
    {"alice", "Alice Springs 23.7 S 133.9 E", -23.7f, 133.9f, 9.5f},
};

struct Run {
    const Site* site;
    int year, month, day;
};

// The reference at a universal time (seconds since 1970): sea level, standard atmosphere.
spa::Output Reference(const Site& s, double utc) {
    return spa::at_utc(utc, s.latitude, s.longitude, 0);
}

// Errors of one axis: max, RMS, 99th percentile of the absolute values.
struct Stat {
    std::vector<double> v;
    void add(double e) { v.push_back(std::fabs(e)); }
    double max() const { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }
    double rms() const {
        double s = 0;
        for (double x : v) s += x * x;
        return v.empty() ? NAN : std::sqrt(s / v.size());
    }
    double p99() const {
        if (v.empty()) return NAN;
        std::vector<double> w = v;
        const size_t k = static_cast<size_t>(std::ceil(0.99 * w.size())) - 1;
        std::nth_element(w.begin(), w.begin() + k, w.end());
        return w[k];
    }
};
struct AxisPair {
    Stat el, az;
};

double AzDiff(double a, double b) {
    return std::remainder(a - b, 360.0);
}

// The mirror normal that sends the reference sun to the receiver, in double: the targets of
// the reflection configuration (normal elevation + 90, normal azimuth).
void IdealReflection(double sun_el, double sun_az, const TowerGeometry& g, double* el_target,
                     double* az_target) {
    const double D = g.Distance_To_TowerBottom_Plus100 / 100.0;
    const double H = g.Tower_Height_Plus100 / 100.0;
    const double beta = g.AzimuthAngle_To_Tower_Plus100 / 100.0 * kRad;
    double t[3] = {-D * std::cos(beta), -D * std::sin(beta), H};
    const double lt = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    const double s[3] = {std::cos(sun_el * kRad) * std::sin(sun_az * kRad),
                         std::cos(sun_el * kRad) * std::cos(sun_az * kRad),
                         std::sin(sun_el * kRad)};
    double n[3];
    for (int i = 0; i < 3; ++i) n[i] = t[i] / lt + s[i];
    const double ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    *el_target = std::asin(n[2] / ln) / kRad + 90.0;
    double az = std::atan2(n[0], n[1]) / kRad;
    *az_target = az < 0 ? az + 360.0 : az;
}

SunClock LocalClock(double local) {
    const spa::Civil c = spa::civil_of(local);
    return SunClock{uint16_t(c.year), uint8_t(c.month),  uint8_t(c.day),
                    uint8_t(c.hour),  uint8_t(c.minute), uint8_t(c.second)};
}

struct InProcess {
    AxisPair sun[2], main_target[2], reflection_target[2];  // [exact, precise]
};

// A whole local day sampled every `every` seconds wherever the reference sun is above 5 degrees.
InProcess SunAndTargets(const Run& r, int every, const TowerGeometry& tower) {
    InProcess out;
    const Site& s = *r.site;
    const double local0 = spa::days_from_civil(r.year, r.month, r.day) * 86400.0;
    const SunSite site{s.longitude, s.latitude, s.time_zone};
    for (int k = 0; k < 86400; k += every) {
        const double local = local0 + k;
        const spa::Output ref = Reference(s, local - s.time_zone * 3600.0);
        if (ref.elevation <= 5.0) continue;
        double ideal_el, ideal_az;
        IdealReflection(ref.elevation, ref.azimuth, tower, &ideal_el, &ideal_az);
        const SunClock c = LocalClock(local);
        for (int m = 0; m < 2; ++m) {
            const SunPosition p =
                m == 0 ? CalcSunPosition(c, site) : CalcSunPositionPrecise(c, site);
            out.sun[m].el.add(p.ElevationAngle - ref.elevation);
            out.sun[m].az.add(AzDiff(p.AzimuthAngle, ref.azimuth));
            float te, ta;
            BiaxVerticalTargets(p.ElevationAngle, p.AzimuthAngle, &te, &ta);
            out.main_target[m].el.add(te - ref.elevation);
            out.main_target[m].az.add(AzDiff(ta, ref.azimuth));
            float ne, na;
            HeliostatNormal(p.ElevationAngle, p.AzimuthAngle, tower, 0.0f, &ne, &na);
            BiaxReflectionTargets(p.ElevationAngle, ne, na, 90, &te, &ta);
            out.reflection_target[m].el.add(te - ideal_el);
            out.reflection_target[m].az.add(AzDiff(ta, ideal_az));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The program's tracking day.

constexpr size_t kFlashSize = 1024 * 1024;
constexpr size_t kConfigSector = 0x60000;
constexpr size_t kWorkModeSector = 0x80000;

template <typename Record>
void PutSlot(std::vector<uint8_t>& image, size_t offset, uint16_t marker, const Record& rec) {
    std::memcpy(&image[offset], &marker, 2);
    std::memcpy(&image[offset + 2], &rec, sizeof rec);
}

std::vector<std::string> SplitCsv(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    return f;
}

struct DayResult {
    bool ran = false;
    std::string error;
    double wall_s = 0;
    AxisPair axis;  // true angle against the ideal target
    AxisPair loop;  // true angle against the firmware's own target: the control loop alone
    long rows = 0;
};

// The controller configured for the site, in automatic tracking from midnight, one day at full
// speed; the true axis angles against the reference wherever the sun is above 5 degrees and the
// ideal targets lie inside the soft limits (so the clamps do not count as errors).
DayResult TrackingDay(const std::string& program, const Run& r, int every, int until,
                      const std::string& dir, bool reuse) {
    DayResult out;
    const Site& s = *r.site;
    mkdir(dir.c_str(), 0755);
    std::vector<uint8_t> image(kFlashSize, 0xFF);
    ConfigParaInit();
    ConfigParaDef cfg = GlobalVariable.ConfigPara;
    cfg.Longitude = s.longitude;
    cfg.Latitude = s.latitude;
    cfg.TimeZone = s.time_zone;
    PutSlot(image, kConfigSector, uint16_t{0xA4A4}, cfg);
    WorkModeDef wm{};
    wm.UseFlag = 0x5A5A;
    wm.WorkMode = AUTO_TRACKER_MODE;
    wm.PreWorkMode = AUTO_TRACKER_MODE;
    PutSlot(image, kWorkModeSector, uint16_t{0xA3A3}, wm);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%04d-%02d-%02dT00:00:00", r.year, r.month, r.day);
    const std::string trace = dir + "/trace.csv", world = dir + "/world.csv";
    const std::string wall_file = dir + "/wall_s.txt";
    // With reuse, only the days an earlier invocation finished (their wall time recorded) are
    // analysed again; none is run.
    bool have_day = false;
    if (reuse) {
        std::ifstream fwall(wall_file);
        have_day = static_cast<bool>(fwall >> out.wall_s);
        if (!have_day) {
            out.error = "not run";
            return out;
        }
    }
    if (!have_day) {
        std::remove((dir + "/rtc.live").c_str());
        std::remove((dir + "/rtc.state").c_str());
        {
            std::ofstream f(dir + "/internal-flash.bin", std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(image.data()), image.size());
            if (!f) {
                out.error = "cannot write " + dir + "/internal-flash.bin";
                return out;
            }
        }
        // The main configuration puts its own fixed site over the stored one at every start:
        // the master writes the site (longitude, latitude, time zone: registers 45 to 50) once
        // the service line answers, as at commissioning.
        const std::string script = dir + "/site.script";
        {
            std::ofstream f(script, std::ios::trunc);
            const float values[3] = {s.longitude, s.latitude, s.time_zone};
            int reg = 45, at = 15;
            for (float v : values) {
                uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                for (uint32_t half : {bits >> 16, bits & 0xFFFFu}) {
                    char line[64];
                    std::snprintf(line, sizeof line, "@%d service 01 06 00 %02X %02X %02X\n", at++,
                                  reg++, unsigned(half >> 8), unsigned(half & 0xFF));
                    f << line;
                }
            }
        }
        const std::string cmd = program + " --data " + dir + " --speed max --until " +
                                std::to_string(until) + " --clock " + clock + " --script " +
                                script + " --trace " + trace + " --world-trace " + world +
                                " --trace-every " + std::to_string(every) + " > " + dir +
                                "/stdout.txt 2> " + dir + "/stderr.txt";
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = std::system(cmd.c_str());
        out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            out.error = "exit " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
            return out;
        }
        std::ofstream(wall_file) << out.wall_s << "\n";
    }
    // The two traces are joined on their simulated time, not by line: the world trace starts at
    // power-up, the program's own once the controller's state is real, a row or more later.
    std::map<std::string, std::vector<std::string>> world_at;
    std::ifstream ft(trace), fw(world);
    std::string lt, lw;
    std::getline(fw, lw);
    while (std::getline(fw, lw)) {
        auto w = SplitCsv(lw);
        if (w.size() >= 3) world_at[w[0]] = std::move(w);
    }
    std::getline(ft, lt);
    const double local0 = spa::days_from_civil(r.year, r.month, r.day) * 86400.0;
    while (std::getline(ft, lt)) {
        const auto t = SplitCsv(lt);
        if (t.size() < 13) continue;
        const auto found = world_at.find(t[0]);
        if (found == world_at.end()) continue;
        const std::vector<std::string>& w = found->second;
        if (std::stoul(t[3]) != AUTO_TRACKER_MODE) continue;
        const double sim_s = std::stod(w[0]);
        const spa::Output ref = Reference(s, local0 + sim_s - s.time_zone * 3600.0);
        if (ref.elevation <= 5.0) continue;
        if (ref.elevation < cfg.ESoftLimitAngle + 2.0 ||
            ref.elevation > cfg.WSoftLimitAngle - 2.0 ||
            ref.azimuth < cfg.StartAzimuthSoftLimitAngle + 2.0 ||
            ref.azimuth > cfg.EndAzimuthSoftLimitAngle - 2.0)
            continue;
        out.axis.el.add(std::stod(w[1]) - ref.elevation);
        out.axis.az.add(AzDiff(std::stod(w[2]), ref.azimuth));
        out.loop.el.add(std::stod(w[1]) - std::stod(t[9]));
        out.loop.az.add(AzDiff(std::stod(w[2]), std::stod(t[10])));
        ++out.rows;
    }
    out.ran = true;
    return out;
}

// The picture of a day from the traces it left in `dir`; false with the tool's output on failure.
bool Picture(const std::string& vanectl, const std::string& dir, const std::string& png,
             const std::string& title) {
    // Paths come from the user: quoted for the shell (a single quote closed, escaped, reopened).
    auto quote = [](const std::string& t) {
        std::string q = "'";
        for (char ch : t) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return q + "'";
    };
    const std::string log = dir + "/plot.txt";
    const std::string cmd = quote(vanectl) + " plot " + quote(dir + "/trace.csv") + " --world " +
                            quote(dir + "/world.csv") + " -o " + quote(png) + " --title " +
                            quote(title) + " > " + quote(log) + " 2>&1";
    if (std::system(cmd.c_str()) == 0) return true;
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    std::fprintf(stderr, "sun_accuracy: picture %s failed: %s", png.c_str(), ss.str().c_str());
    return false;
}

// ---------------------------------------------------------------------------------------------

bool ParseRun(const std::string& text, Run* r) {
    const size_t at = text.find('@');
    if (at == std::string::npos) return false;
    const std::string key = text.substr(0, at);
    r->site = nullptr;
    for (const Site& s : kSites)
        if (key == s.key) r->site = &s;
    return r->site &&
           std::sscanf(text.c_str() + at + 1, "%d-%d-%d", &r->year, &r->month, &r->day) == 3;
}

std::string P99Cells(const AxisPair& a) {
    char b[64];
    std::snprintf(b, sizeof b, "%.4f | %.4f", a.el.p99(), a.az.p99());
    return b;
}

std::string Cells(const AxisPair& a) {
    char b[160];
    std::snprintf(b, sizeof b, "%.4f | %.4f | %.4f | %.4f | %.4f | %.4f", a.el.max(), a.el.rms(),
                  a.el.p99(), a.az.max(), a.az.rms(), a.az.p99());
    return b;
}

const char* kBegin = "<!-- accuracy:begin -->";
const char* kEnd = "<!-- accuracy:end -->";

// The tables to standard output, or in place of the section between the markers of `path`.
bool Publish(const std::string& section, const std::string& path) {
    if (path.empty()) {
        std::fputs(section.c_str(), stdout);
        return true;
    }
    std::string text;
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        text = ss.str();
    }
    const size_t b = text.find(kBegin), e = text.find(kEnd);
    const std::string block = std::string(kBegin) + "\n" + section + kEnd;
    if (b != std::string::npos && e != std::string::npos && e > b)
        text.replace(b, e + std::strlen(kEnd) - b, block);
    else
        text += (text.empty() ? "" : "\n") + block + "\n";
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    std::string runs_arg =
        "shanghai@2024-06-21,shanghai@2024-03-20,golden@2024-06-21,"
        "golden@2024-03-20,alice@2024-06-21,alice@2024-03-20";
    int every = 60, until = 86400;
    std::string program, program_precise, out_path, work = "/tmp/sun_accuracy";
    std::string pictures, vanectl;
    bool motors = true, reuse = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "sun_accuracy: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--runs")
            runs_arg = value("--runs");
        else if (a == "--every")
            every = std::atoi(value("--every").c_str());
        else if (a == "--solvane")
            program = value("--solvane");
        else if (a == "--solvane-precise")
            program_precise = value("--solvane-precise");
        else if (a == "--no-motors")
            motors = false;
        else if (a == "--reuse")
            reuse = true;
        else if (a == "--until")  // a shorter day, to try the set-up
            until = std::atoi(value("--until").c_str());
        else if (a == "--work")
            work = value("--work");
        else if (a == "--out")
            out_path = value("--out");
        else if (a == "--pictures")
            pictures = value("--pictures");
        else if (a == "--vanectl")
            vanectl = value("--vanectl");
        else {
            std::fprintf(stderr,
                         "usage: sun_accuracy [--runs SITE@YYYY-MM-DD,...] [--every SECONDS] "
                         "[--solvane PATH] [--solvane-precise PATH] [--no-motors] [--reuse] "
                         "[--work DIR] [--out FILE] [--pictures DIR --vanectl PATH]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (every < 1) {
        std::fprintf(stderr, "sun_accuracy: --every must be at least 1\n");
        return 2;
    }
    if (!pictures.empty() && vanectl.empty()) {
        std::fprintf(stderr, "sun_accuracy: --pictures needs --vanectl PATH\n");
        return 2;
    }
    if (!pictures.empty()) {
        // The directory and its parents, as mkdir -p.
        for (size_t at = pictures.find('/', 1); at != std::string::npos;
             at = pictures.find('/', at + 1))
            mkdir(pictures.substr(0, at).c_str(), 0755);
        mkdir(pictures.c_str(), 0755);
    }
    bool pictures_ok = true;
    std::vector<Run> runs;
    std::stringstream rs(runs_arg);
    std::string item;
    while (std::getline(rs, item, ',')) {
        Run r{};
        if (!ParseRun(item, &r)) {
            std::fprintf(stderr, "sun_accuracy: bad run '%s' (SITE@YYYY-MM-DD)\n", item.c_str());
            return 2;
        }
        runs.push_back(r);
    }

    // The receiver geometry the reflection configuration starts with.
    ConfigParaInit();
    Heliostat_AzimuthAngle_To_Tower_InitAddedInterFlashPara();
    Heliostat_Distance_To_TowerBottom_InitAddedInterFlashPara();
    Tower_Height_InitAddedInterFlashPara();
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    const TowerGeometry tower{c.Heliostat_AzimuthAngle_To_Tower,
                              c.Heliostat_Distance_To_TowerBottom_Plus100, c.Tower_Height_Plus100};

    std::ostringstream md;
    md << "Per axis: maximum, RMS and 99th percentile of the absolute error in degrees (elevation "
          "| azimuth), sampled every "
       << every
       << " s over the whole local day wherever the reference sun stands above 5 degrees. "
          "Reference: the NREL solar position algorithm (sea level, 1010 mbar, 10 C, "
          "delta T 69 s).\n\n";
    md << "### Sun position and targets (firmware functions, no motors)\n\n";
    md << "Reflection targets: receiver " << tower.Tower_Height_Plus100 / 100.0 << " m up, "
       << tower.Distance_To_TowerBottom_Plus100 / 100.0 << " m away, direction "
       << tower.AzimuthAngle_To_Tower_Plus100 / 100.0
       << " degrees (the configuration's defaults); ideal targets in double from the "
          "reference.\n\n";
    md << "| site | date | model | quantity | el max | el RMS | el p99 | az max | az RMS | az p99 "
          "|\n|---|---|---|---|---|---|---|---|---|---|\n";
    const char* model_name[2] = {"exact", "precise"};
    for (const Run& r : runs) {
        const InProcess p = SunAndTargets(r, every, tower);
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", r.year, r.month, r.day);
        for (int m = 0; m < 2; ++m) {
            md << "| " << r.site->name << " | " << date << " | " << model_name[m] << " | sun | "
               << Cells(p.sun[m]) << " |\n";
            md << "| " << r.site->name << " | " << date << " | " << model_name[m]
               << " | target, main | " << Cells(p.main_target[m]) << " |\n";
            md << "| " << r.site->name << " | " << date << " | " << model_name[m]
               << " | target, reflection | " << Cells(p.reflection_target[m]) << " |\n";
        }
        std::fprintf(stderr, "sun_accuracy: %s %s: sun and targets done\n", r.site->key, date);
    }

    if (motors && (!program.empty() || !program_precise.empty())) {
        md << "\n### True mirror angle (main configuration, simulated tracking day)\n\n";
        md << "The program's world trace (true axis angles) against the ideal targets from the "
              "reference, in automatic tracking, where the ideal targets lie 2 degrees inside "
              "the soft limits. The loop columns: the true angles against the firmware's own "
              "targets (the control loop and the encoders alone, without the sun model).\n\n";
        md << "| site | date | model | rows | el max | el RMS | el p99 | az max | az RMS | az p99 "
              "| loop el p99 | loop az p99 | wall s |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
        for (const Run& r : runs) {
            char date[16];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", r.year, r.month, r.day);
            for (int m = 0; m < 2; ++m) {
                const std::string& prog = m == 0 ? program : program_precise;
                if (prog.empty()) continue;
                const std::string dir = work + "/" + r.site->key + "-" + date + "-" + model_name[m];
                mkdir(work.c_str(), 0755);
                std::fprintf(stderr, "sun_accuracy: %s %s %s: running the day...\n", r.site->key,
                             date, model_name[m]);
                const DayResult d = TrackingDay(prog, r, every, until, dir, reuse);
                if (!d.ran) {
                    std::fprintf(stderr, "sun_accuracy: %s: %s\n", dir.c_str(), d.error.c_str());
                    md << "| " << r.site->name << " | " << date << " | " << model_name[m] << " | "
                       << d.error << " | | | | | | | | | |\n";
                    continue;
                }
                char wall[32];
                std::snprintf(wall, sizeof wall, "%.0f", d.wall_s);
                md << "| " << r.site->name << " | " << date << " | " << model_name[m] << " | "
                   << d.rows << " | " << Cells(d.axis) << " | " << P99Cells(d.loop) << " | " << wall
                   << " |\n";
                std::fprintf(stderr, "sun_accuracy: %s done in %.0f s\n", dir.c_str(), d.wall_s);
                if (!pictures.empty() && m == 0) {
                    const std::string png = pictures + "/" + r.site->key + "-" + date + ".png";
                    const std::string title = std::string(r.site->name) + ", " + date +
                                              ", automatic tracking, default sun model";
                    if (Picture(vanectl, dir, png, title))
                        std::fprintf(stderr, "sun_accuracy: %s\n", png.c_str());
                    else
                        pictures_ok = false;
                }
                // Day runs are long: the file holds every finished one as it comes.
                if (!out_path.empty()) Publish(md.str(), out_path);
            }
        }
    }

    return Publish(md.str(), out_path) && pictures_ok ? 0 : 1;
}
