/*
 * Runs the log command. It checks FROM, COUNT and the output flags, then opens the session and has
 * read_log fetch records starting at FROM. Each line that describe_records builds from them is
 * printed as plain text, as CSV or as a JSON array.
 */
#include "programs/vanectl/commands.h"

#include <cstdio>

#include "programs/vanectl/records.h"
#include "programs/vanectl/status.h"

namespace vanectl {

namespace {

// Puts a backslash before each double quote and each backslash, so code and detail stay inside
// their JSON strings; every other character passes unchanged.
std::string json_escape(const std::string& s) {
    std::string o;
    for (char ch : s) {
        if (ch == '"' || ch == '\\') o += '\\';
        o += ch;
    }
    return o;
}

}  // namespace

int cmd_log(Session& s, int from, int count, bool csv, bool json) {
    if (from < 1 || from > 65535) return usage("log: FROM counts from 1 (the newest record)");
    if (count < 1) return usage("log: COUNT must be at least 1");
    if (csv && json) return usage("log: --csv and --json exclude each other");
    if (!s.open()) return refused(s.error);
    LogWalk walk;
    if (!read_log(*s.link, from, count, &walk)) return refused("log: " + s.link->error());
    // With no records, each format still gets output of its own shape: plain text says why, JSON
    // gets an empty array and CSV gets only its header.
    if (walk.absent) {
        if (!csv && !json)
            std::printf(from == 1 ? "the log is empty\n" : "no record from number %d\n", from);
        if (json) std::printf("[]\n");
        if (csv) std::printf("number,time,kind,code,detail,data1,data2,data3,data4\n");
        return kDone;
    }
    const std::vector<EventRecord>& records = walk.records;
    if (walk.moved)
        std::fprintf(stderr,
                     "vanectl: log: records came while it was read: the older ones are shown "
                     "once each, their numbers those they had before\n");
    const std::vector<LogLine> lines = describe_records(records, from);
    if (json) std::printf("[");
    if (csv) std::printf("number,time,kind,code,detail,data1,data2,data3,data4\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        const LogLine& l = lines[i];
        const EventRecord& r = l.record;
        if (csv) {
            std::printf("%d,%s,%s,%s,\"%s\",%u,%u,%u,%u\n", l.number, r.time().c_str(), r.kind(),
                        r.code().c_str(), l.detail.c_str(), r.w[4], r.w[5], r.w[6], r.w[7]);
        } else if (json) {
            // Every object after the first is led by a comma and a newline, so the array never
            // ends in a trailing comma.
            std::printf(
                "%s\n {\"number\": %d, \"records\": %d, \"time\": \"%s\", \"kind\": \"%s\", "
                "\"code\": \"%s\", \"detail\": \"%s\", \"type\": %u, \"data\": [%u, %u, %u, %u]}",
                i ? "," : "", l.number, l.records, r.time().c_str(), r.kind(),
                json_escape(r.code()).c_str(), json_escape(l.detail).c_str(), r.w[3], r.w[4],
                r.w[5], r.w[6], r.w[7]);
        } else {
            std::string number = std::to_string(l.number);
            if (l.records == 2) number += "-" + std::to_string(l.number + 1);
            std::printf("%7s  %s  %-5s  %s\n", number.c_str(), r.time().c_str(), r.kind(),
                        l.detail.c_str());
        }
    }
    // The closing bracket gets its own line only after at least one object, so a walk with no
    // lines still prints [].
    if (json) std::printf("%s]\n", lines.empty() ? "" : "\n");
    return kDone;
}

}  // namespace vanectl
