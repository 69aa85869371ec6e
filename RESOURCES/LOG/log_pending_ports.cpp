/*
 * Keeps the last 64 internal-event records in a ring, indexed by a running count of the records
 * raised.
 */
#include "log_pending_ports.h"

namespace {
constexpr uint32_t kKept = 64;
LogPendingRecord g_records[kKept];
uint32_t g_count = 0;
}  // namespace

void Log_AddSysInterEvent(uint16_t event, int32_t p1, int32_t p2, int32_t p3) {
    g_records[g_count % kKept] = LogPendingRecord{event, p1, p2, p3};
    ++g_count;
}

uint32_t LogPendingCount(void) {
    return g_count;
}

LogPendingRecord LogPendingAt(uint32_t index) {
    // With 100 records raised only indices 36 to 99 are kept; index 35 gives 100-35=65>64, so an
    // empty record is returned.
    if (index >= g_count || g_count - index > kKept) return LogPendingRecord{};
    return g_records[index % kKept];
}
