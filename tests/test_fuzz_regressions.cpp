// Inputs the fuzz targets found faults with, kept as unit tests of the code they broke.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/host/board.h"
#include "programs/host/data_dir.h"
#include "tests/support.h"

namespace {

// Lets a backup domain opened from a directory go: the machine's own domain (`own`) is back and
// the file's mapping is unmapped.
void release_domain(host::RtcState* own) {
    host::RtcState* mapped = &host::rtc();
    host::set_rtc_storage(own);
    const long page = ::sysconf(_SC_PAGESIZE);
    ::munmap(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(mapped) &
                                     ~static_cast<uintptr_t>(page - 1)),
             static_cast<size_t>(page));
}

// rtc.live as the program maps it: magic, version, then the battery-backed domain.
struct LiveFile {
    uint32_t magic;
    uint32_t version;
    host::RtcState rtc;
};

// fuzz_images: a valid rtc.live whose weekday byte is 255. The domain was restored with a
// weekday the RTC cannot hold (three bits), while the readable copy's reader masks it.
TEST(FuzzRegressions, LiveDomainKeepsTheWeekdayInItsThreeBits) {
    support::TempDir dir;
    LiveFile live{};
    live.magic = 0x4C54524Fu;
    live.version = 1;
    live.rtc.base_seconds = 772000000;  // 2024-06-17
    live.rtc.base_us = 5000000;
    live.rtc.valid = 1;
    live.rtc.weekday = 255;
    live.rtc.seen_us = 9000000;
    const std::string path = dir.path() + "/rtc.live";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(&live, sizeof live, 1, f), 1u);
    std::fclose(f);

    host::RtcState* const own = &host::rtc();
    bool found = false;
    std::string error;
    ASSERT_TRUE(host::backup_domain_open(dir.path(), &found, &error)) << error;
    EXPECT_TRUE(found);
    EXPECT_EQ(host::rtc().weekday, 7);
    host::CivilTime c{};
    host::seconds_to_civil(host::rtc_seconds_now(), &c);
    EXPECT_EQ(c.year, 2024);

    release_domain(own);
}

// fuzz_images: rtc.state with "calendar 2023-04-31T...": the reader took any day up to 31 in
// every month, and the calendar started on 1 May. A day the month does not have makes the copy
// unreadable, as any other bad calendar line does; the days months do have are taken.
struct CopyCase {
    const char* calendar;
    bool taken;
    int month, day;  // as the calendar then reads
};

class ReadableCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(ReadableCopy, CalendarDayMustExistInItsMonth) {
    const CopyCase c = GetParam();
    support::TempDir dir;
    const std::string path = dir.path() + "/rtc.state";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "calendar %s\nweekday 3\n", c.calendar);
    std::fclose(f);

    host::RtcState* const own = &host::rtc();
    bool found = false;
    std::string error;
    const bool opened = host::backup_domain_open(dir.path(), &found, &error);
    EXPECT_EQ(opened, c.taken) << error;
    EXPECT_EQ(found, c.taken);
    if (c.taken) {
        host::CivilTime t{};
        host::seconds_to_civil(host::rtc_seconds_now(), &t);
        EXPECT_EQ(t.month, c.month);
        EXPECT_EQ(t.day, c.day);
    } else {
        EXPECT_NE(error.find("unreadable"), std::string::npos) << error;
    }

    release_domain(own);
}

INSTANTIATE_TEST_SUITE_P(Days, ReadableCopy,
                         testing::Values(CopyCase{"2023-04-31T10:00:00", false, 0, 0},
                                         CopyCase{"2024-06-31T10:00:00", false, 0, 0},
                                         CopyCase{"2023-02-29T10:00:00", false, 0, 0},
                                         CopyCase{"2024-02-30T10:00:00", false, 0, 0},
                                         CopyCase{"2023-09-31T10:00:00", false, 0, 0},
                                         CopyCase{"2024-02-29T10:00:00", true, 2, 29},
                                         CopyCase{"2023-12-31T23:59:59", true, 12, 31},
                                         CopyCase{"2023-04-30T10:00:00", true, 4, 30}));

}  // namespace
