// The whole program run from a script with both traces, read back as rows: each row of the
// controller's trace joined with the world's truth at the same simulated instant, by column
// name.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace trace {

inline const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

struct Row {
    std::map<std::string, std::string> cell;
    double num(const std::string& column) const { return std::stod(cell.at(column)); }
    uint32_t word(const std::string& column) const {
        return static_cast<uint32_t>(std::stoul(cell.at(column), nullptr, 16));
    }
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

// What a run left: the joined rows (a row a second), the script's log and the program's
// standard error.
struct Run {
    std::vector<Row> rows;
    std::string script_log;
    std::string out, err;
};

struct RunOptions {
    std::string program = kSolvane;
    std::string clock = "2024-06-21T10:00:00";  // the site's local time
    std::string extra;                          // further options of the program
    int every = 1;                              // seconds between trace rows
    // The internal flash the unit starts with (empty: a fresh unit's, all erased).
    std::vector<uint8_t> internal_flash;
};

// Runs `program` with `script` for `seconds`, a row of both traces every `every` seconds.
inline Run RunScript(const std::string& script, int seconds, const RunOptions& o) {
    support::TempDir dir;
    std::ofstream(dir.path() + "/s.txt") << script;
    if (!o.internal_flash.empty()) {
        std::filesystem::create_directory(dir.path() + "/d");
        std::ofstream(dir.path() + "/d/internal-flash.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(o.internal_flash.data()),
                   static_cast<std::streamsize>(o.internal_flash.size()));
    }
    const auto r = support::run_command(
        o.program + " --data " + dir.path() + "/d --speed max --until " + std::to_string(seconds) +
        " --clock " + o.clock + " " + o.extra + " --script " + dir.path() + "/s.txt --script-log " +
        dir.path() + "/log.txt --trace " + dir.path() + "/t.csv --world-trace " + dir.path() +
        "/w.csv --trace-every " + std::to_string(o.every));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Run run;
    run.out = r.out;
    run.err = r.err;
    run.script_log = support::read_file(dir.path() + "/log.txt");
    const auto controller = ReadCsv(dir.path() + "/t.csv");
    const auto world = ReadCsv(dir.path() + "/w.csv");
    // The trace starts once the firmware has read its calendar; the world trace from the first
    // instant: rows are joined by their simulated time.
    std::map<std::string, const std::map<std::string, std::string>*> world_at;
    for (const auto& w : world) world_at[w.at("sim_s")] = &w;
    for (const auto& t : controller) {
        const auto w = world_at.find(t.at("sim_s"));
        if (w == world_at.end()) continue;
        Row row{t};
        for (const auto& [k, v] : *w->second) row.cell[k] = v;
        run.rows.push_back(row);
    }
    EXPECT_GE(run.rows.size(), size_t((seconds - 15) / o.every));
    return run;
}

// solvane from `clock` with `options`, a row a second.
inline Run RunScript(const std::string& script, int seconds,
                     const std::string& clock = "2024-06-21T10:00:00",
                     const std::string& options = "") {
    RunOptions o;
    o.clock = clock;
    o.extra = options;
    return RunScript(script, seconds, o);
}

// The lowest value of a column from `from` seconds on.
inline double Lowest(const std::vector<Row>& rows, const std::string& column, double from = 0) {
    double lowest = 1e300;
    for (const Row& r : rows)
        if (r.num("sim_s") >= from) lowest = std::min(lowest, r.num(column));
    return lowest;
}

// The first row at or after `from` seconds where `pred` holds, or -1.
template <typename Pred>
double FirstAt(const std::vector<Row>& rows, double from, Pred pred) {
    for (const Row& r : rows)
        if (r.num("sim_s") >= from && pred(r)) return r.num("sim_s");
    return -1;
}

}  // namespace trace
