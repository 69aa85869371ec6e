// The picture of a day from the controller program's trace (and its world trace): per axis the
// target, the measured and the true angle; the work mode as coloured bands; warnings as marks;
// the sun's elevation. The tool reads the CSV files itself and hands gnuplot clean data files
// and a script, so gnuplot never parses the user's file names or the trace's odd rows.
#pragma once

#include <string>
#include <vector>

namespace vanectl {

struct PlotRow {
    double x = 0;  // hours
    double target[2] = {};
    double angle[2] = {};
    double sun_elevation = 0;
    int mode = -1;  // -1: unknown
    unsigned warning[2] = {};
    double sim_s = 0;
};
struct WorldRow {
    double x = 0;
    double angle[2] = {};
};

struct DayData {
    std::vector<PlotRow> rows;
    std::vector<WorldRow> world;
    std::string x_label;  // what the hours count from
};

// Parses the trace (columns found by name) and, when `world_csv` is not empty, the world trace
// joined by simulated time. Rows before the calendar is known are left out; false with a
// message naming the file and line when a file cannot be used.
bool load_day(const std::string& trace_csv, const std::string& world_csv, DayData* out,
              std::string* error);

// The gnuplot script for the picture; data files at `data_path` and `world_path`.
std::string plot_script(const DayData& d, const std::string& data_path,
                        const std::string& world_path, const std::string& output,
                        const std::string& title);

// Writes the data files and the script into a temporary directory and runs gnuplot on it.
bool render_day(const DayData& d, const std::string& output, const std::string& title,
                std::string* error);

}  // namespace vanectl
