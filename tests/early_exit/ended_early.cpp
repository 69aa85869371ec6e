// A test program whose first case ends the process with exit status 0, the way a busy-wait does
// when a board run's time limit is left behind in the machine. Run by CTest to show that the
// test main turns such an end into a failure; it is not a test program of its own.
#include <gtest/gtest.h>

#include "platform/host/machine.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

int busy_main() {
    for (;;) platform_busy_wait_us(100);
}

TEST(EndedEarly, ABusyWaitAfterABoardRunMeetsItsTimeLimit) {
    host::MachineOptions o = support::board(false);
    o.until_us = 1000;
    EXPECT_EQ(host::run_board_in_process(busy_main, o), host::BOARD_EXIT_STOP);
    platform_busy_wait_us(5000);  // past the limit: the machine ends the process here
    ADD_FAILURE() << "the busy-wait returned";
}

TEST(EndedEarly, ACaseThatNeverRuns) {
    SUCCEED();
}

}  // namespace
