/*
 * Runs the plot command in one of two ways: a field plot of the trace at one time, or a day plot,
 * optionally against a world file. The renderer's bad_input flag decides whether its error is a
 * usage error or a refusal.
 */
#include "programs/vanectl/commands.h"

#include <cstdio>
#include <filesystem>

#include "programs/vanectl/plot.h"

namespace vanectl {

int cmd_plot(const PlotArgs& a) {
    std::string err;
    bool bad_input = false;
    if (a.field) {
        FieldSummary f;
        if (!a.world.empty()) return usage("plot: --world draws a day, not a field");
        if (!render_field(a.trace, a.at, a.output, a.title.empty() ? a.trace : a.title, &f, &err,
                          &bad_input))
            return bad_input ? usage(err) : refused(err);
        std::printf("plot: %s (%zu units at %g s)\n", a.output.c_str(), f.units, f.at);
        return kDone;
    }
    DaySummary day;
    PlotStyle style;
    style.title = a.title;
    // The style carries only the file-name part of the trace, so /data/run1.csv shows as run1.csv.
    style.trace_name = std::filesystem::path(a.trace).filename().string();
    style.dead_band = a.dead_band;
    if (!render_day(a.trace, a.world, a.output, style, &day, &err, &bad_input))
        return bad_input ? usage(err) : refused(err);
    std::printf("plot: %s (%zu rows%s)\n", a.output.c_str(), day.rows,
                day.world_rows == 0 ? "" : ", with the world's true angles");
    return kDone;
}

}  // namespace vanectl
