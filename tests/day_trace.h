// A few hours of a built program, read back from its two traces: the firmware's view (--trace)
// and the world's truth (--world-trace: true axis angles, the true sun, the cloud), joined row
// by row on their simulated instant. Also the geometry the truth is measured with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace day_trace {

struct Row {
    std::map<std::string, std::string> cell;
    double num(const std::string& column) const { return std::stod(cell.at(column)); }
};

inline std::vector<std::map<std::string, std::string>> ReadCsv(const std::string& path) {
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(support::read_file(path));
    std::string line, cell;
    std::vector<std::string> header;
    std::getline(in, line);
    for (std::stringstream hs(line); std::getline(hs, cell, ',');) header.push_back(cell);
    while (std::getline(in, line)) {
        std::map<std::string, std::string> r;
        std::stringstream ls(line);
        for (size_t i = 0; i < header.size() && std::getline(ls, cell, ','); ++i)
            r[header[i]] = cell;
        rows.push_back(r);
    }
    return rows;
}

// Runs `program` from the site-local `clock` for `seconds` with `script` (tracking is the
// script's business), a row of both traces every `every` seconds; the joined rows.
inline std::vector<Row> Run(const std::string& program, const std::string& clock, int seconds,
                            int every, const std::string& script) {
    support::TempDir dir;
    std::ofstream(dir.path() + "/s.txt") << script;
    const auto r = support::run_command(
        program + " --data " + dir.path() + "/d --speed max --until " + std::to_string(seconds) +
        " --clock " + clock + " --script " + dir.path() + "/s.txt --script-log " + dir.path() +
        "/log.txt --trace " + dir.path() + "/t.csv --world-trace " + dir.path() +
        "/w.csv --trace-every " + std::to_string(every));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto trace = ReadCsv(dir.path() + "/t.csv");
    const auto world = ReadCsv(dir.path() + "/w.csv");
    std::map<std::string, const std::map<std::string, std::string>*> world_at;
    for (const auto& w : world) world_at[w.at("sim_s")] = &w;
    std::vector<Row> rows;
    for (const auto& t : trace) {
        const auto w = world_at.find(t.at("sim_s"));
        if (w == world_at.end()) continue;
        Row row{t};
        for (const auto& [k, v] : *w->second) row.cell[k] = v;
        rows.push_back(row);
    }
    EXPECT_GE(rows.size(), size_t(seconds / every - 2));
    return rows;
}

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

struct Vec {
    double x, y, z;  // east, north, up
};
inline double Dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// The unit vector at an elevation and an azimuth (clockwise from north), degrees.
inline Vec Direction(double elevation, double azimuth) {
    const double e = elevation * kRad, a = azimuth * kRad;
    return Vec{std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e)};
}
// The angle between two unit vectors, radians.
inline double Between(const Vec& a, const Vec& b) {
    const Vec c{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return std::atan2(std::sqrt(Dot(c, c)), Dot(a, b));
}
inline Vec TrueSun(const Row& r) {
    return Direction(r.num("sun_elevation_true"), r.num("sun_azimuth_true"));
}

// 99th percentile (nearest rank) of some values.
inline double P99(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::ceil(0.99 * v.size())) - 1];
}

}  // namespace day_trace
