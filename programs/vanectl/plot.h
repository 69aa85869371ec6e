// The picture of a day from the controller program's trace (and its world trace): per axis
// (elevation, azimuth) the target, the measured and the true angle with each axis's own faults
// marked; the tracking error (target less measured, measured less true) against the dead band;
// the sun's elevation; the work mode as coloured bands behind all. The tool reads the CSV files
// itself and hands gnuplot clean data files and a script, so gnuplot never parses the user's file
// names or the trace's odd rows.
//
// A trace of a long run is large: it is read a row at a time and each row written out as it
// comes, so that what the tool holds does not grow with the trace beyond the few things the
// picture needs besides its rows (the stretches of one work mode, the first warning marks).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vanectl {

struct PlotRow {
    double x = 0;  // hours
    double target[2] = {};
    double angle[2] = {};
    double sun_elevation = 0;
    int mode = -1;  // -1: unknown
    // Each axis's own fault bits (the trace's faults0/faults1), or, in a trace from before they
    // were written, the reported warning word for the elevation and nothing for the azimuth.
    unsigned faults[2] = {};
    double sim_s = 0;
};
struct WorldRow {
    double x = 0;
    double angle[2] = {};
};

// What the picture needs besides the rows, gathered as they go by.
struct DaySummary {
    size_t rows = 0;
    size_t world_rows = 0;
    std::string first_date;          // of the first row with a known date
    bool axis_faults = false;        // the trace has each axis's own fault bits
    double x_first = 0, x_last = 0;  // hours of the first and last row
    std::string x_label;             // what the hours count from
    struct Band {
        double from, to;
        int mode;
    };
    std::vector<Band> bands;  // stretches of one work mode, in order
    struct Mark {
        double x;
        unsigned value;
    };
    std::vector<Mark> marks[2];  // per axis, where its faults are first set (a few)
};

// Reads the trace (columns found by name) and, when `world_csv` is not empty, the world trace
// joined by simulated time, both a row at a time: each row of the trace with a known date and
// time goes to `on_row`, each world row placed on the same hours to `on_world`, in order. False
// with a message naming the file and line when a file cannot be used; a callback that returns
// false stops the reading (its message in `error`).
bool read_day(const std::string& trace_csv, const std::string& world_csv,
              const std::function<bool(const PlotRow&)>& on_row,
              const std::function<bool(const WorldRow&)>& on_world, DaySummary* out,
              std::string* error);

struct PlotStyle {
    std::string title;       // empty: the trace's file name and its first date
    std::string trace_name;  // the trace file's name, for the default title
    double dead_band = 0.2;  // the axes' dead band, degrees (the tracking accuracy, register 51)
};

// The gnuplot script for the picture; data files at `data_path`, `world_path` and
// `error_path` (the measured less the true angles).
std::string plot_script(const DaySummary& d, const std::string& data_path,
                        const std::string& world_path, const std::string& error_path,
                        const std::string& output, const PlotStyle& style);

// Writes the data files (as the traces are read) and the script into a temporary directory,
// runs gnuplot on it and writes the picture to `output`, any name, checking every write. False
// with a message; *bad_input when it is the traces that cannot be used.
bool render_day(const std::string& trace_csv, const std::string& world_csv,
                const std::string& output, const PlotStyle& style, DaySummary* summary,
                std::string* error, bool* bad_input);

// The picture of a field: each unit where it stands, coloured by its state (tracking, stopped,
// protective, faulted, updating, starting, off, other), from a field trace (columns unit, x, y,
// state and, when it has them, sim_s). The units as they stood at the last instant at or before
// `at` seconds (the trace's last instant when `at` is negative).
struct FieldSummary {
    size_t units = 0;
    double at = 0;
};
bool render_field(const std::string& field_csv, double at, const std::string& output,
                  const std::string& title, FieldSummary* summary, std::string* error,
                  bool* bad_input);

}  // namespace vanectl
