// The main of every test program. Each test starts on a board as fresh as in a new process, so
// a test program passes run whole, in any order, as it does one test per process; and a program
// that ends early (firmware or a board run ending the process from inside a test) fails instead
// of passing on what it never ran.
//
// Built once per firmware configuration: the shared state it clears has that configuration's
// layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "GlobalDefine.h"
#include "tests/support.h"

namespace {

pid_t g_main_pid = 0;
bool g_tests_running = false;
std::string g_current_test;

class FreshBoardPerTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        g_current_test = std::string(test.test_suite_name()) + "." + test.name();
        support::fresh_board();
        // The shared state as static storage starts: zero, then its initialisers.
        std::memset(static_cast<void*>(&GlobalVariable), 0, sizeof GlobalVariable);
        new (&GlobalVariable) GlobalVariableDef();
    }
    void OnTestEnd(const testing::TestInfo&) override { g_current_test.clear(); }
};

// Runs when the process ends through exit(): a normal return from main has cleared the flag
// first. Forked children (board processes, programs under test) are not this process.
void fail_early_exit() {
    if (!g_tests_running || getpid() != g_main_pid) return;
    std::fflush(nullptr);
    if (g_current_test.empty())
        std::fprintf(stderr, "\nthe test program ended early, between tests\n");
    else
        std::fprintf(stderr, "\nthe test program ended early, inside %s\n", g_current_test.c_str());
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshBoardPerTest);
    g_main_pid = getpid();
    std::atexit(fail_early_exit);
    g_tests_running = true;
    const int result = RUN_ALL_TESTS();
    g_tests_running = false;
    return result;
}
