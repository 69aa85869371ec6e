// The roll-out's order of steps against a scripted field: controllers that answer as the
// firmware does (start, missing list, end, restart seen in the event log), each request taking
// its time on the line, so that a roll-out to several controllers takes longer than one
// controller's restart time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "programs/vanectl/rollout.h"

namespace vanectl {
namespace {

using Clock = std::chrono::steady_clock;

struct Controller {
    bool open = false;                        // a transfer is open
    std::optional<Clock::time_point> reboot;  // when the end hands the image over
    int looks_to_lose = 0;                    // requests after the end that get no answer
    bool restarted() const { return reboot && Clock::now() >= *reboot; }
};

// Every request costs `per_request` (the air, the controller's line, its quiet spell); a
// controller restarts `restart_delay` after its end. Broadcasts reach every controller.
class ScriptedField : public Link {
  public:
    ScriptedField(int units, std::chrono::milliseconds per_request,
                  std::chrono::milliseconds restart_delay, std::set<int> end_echo_lost = {},
                  std::map<int, std::chrono::milliseconds> slow_restarts = {},
                  int looks_lost_after_end = 0)
        : Link(LinkOptions{}),
          per_request_(per_request),
          restart_delay_(restart_delay),
          end_echo_lost_(std::move(end_echo_lost)),
          slow_restarts_(std::move(slow_restarts)),
          looks_lost_after_end_(looks_lost_after_end) {
        for (int a = 1; a <= units; ++a) units_[a] = {};
    }

    bool exchange(std::vector<uint8_t> req, std::vector<uint8_t>* reply,
                  bool expect_reply) override {
        std::this_thread::sleep_for(per_request_);
        if (req[0] == 0) return !expect_reply || fail(no_answer());  // a broadcast packet
        Controller& c = units_.at(req[0]);
        if (c.reboot && !c.restarted()) return fail(no_answer());  // the boot loader at work
        switch (req[1]) {
            case 0x64:  // start: erased at once here
                c = Controller{true, std::nullopt};
                *reply = req;
                return true;
            case 0x67:  // the missing list: none missing, while a transfer is open
                if (!c.open) return fail(no_answer());
                *reply = {req[0], req[1], 0, 0};
                return true;
            case 0x66:  // end
                c.open = false;
                c.looks_to_lose = looks_lost_after_end_;
                c.reboot = Clock::now() +
                           (slow_restarts_.count(req[0]) ? slow_restarts_[req[0]] : restart_delay_);
                if (end_echo_lost_.count(req[0])) return fail(no_answer());
                *reply = req;
                return true;
            default:
                return fail(no_answer());
        }
    }

  protected:
    // The log's read-out starts with this write; the first ones after an end may run into
    // another unit's answer on the air.
    bool write_registers(uint16_t, std::span<const uint16_t>) override {
        std::this_thread::sleep_for(per_request_);
        if (Controller& c = units_.at(options_.address); c.looks_to_lose > 0 && c.reboot) {
            --c.looks_to_lose;
            return fail(no_answer());
        }
        return !units_.at(options_.address).reboot || units_.at(options_.address).restarted() ||
               fail(no_answer());
    }
    // The event log's newest records: an old one, then (once restarted) a start-up record
    // after a software reset in front of it.
    bool read_registers(uint16_t, uint16_t count, std::vector<uint16_t>* out) override {
        std::this_thread::sleep_for(per_request_);
        const Controller& c = units_.at(options_.address);
        if (c.reboot && !c.restarted()) return fail(no_answer());
        out->assign(count, 0);
        const std::vector<uint16_t> old{7, 7, 7, 4, 9, 0, 0, 0};
        const std::vector<uint16_t> start_up{8, 8, 8, 4, 1, 0, 0, 1u << 2};
        const auto& first = c.restarted() ? start_up : old;
        std::copy(first.begin(), first.end(), out->begin());
        if (c.restarted()) std::copy(old.begin(), old.end(), out->begin() + 8);
        return true;
    }
    int fd() const override { return -1; }
    void discard_input() override {}

  private:
    std::chrono::milliseconds per_request_, restart_delay_;
    std::set<int> end_echo_lost_;
    std::map<int, std::chrono::milliseconds> slow_restarts_;
    int looks_lost_after_end_;
    std::map<int, Controller> units_;
};

RolloutPlan Plan(int units, double restart_timeout) {
    RolloutPlan plan;
    plan.update.image.assign(2 * kPacketBytes, 0x5A);
    plan.update.type = 28;
    plan.update.gap = 0;
    plan.update.erase_timeout = 5;
    plan.update.restart_timeout = restart_timeout;
    plan.broadcast_gap = 0;
    for (int a = 1; a <= units; ++a) plan.units.push_back(static_cast<uint8_t>(a));
    return plan;
}

struct RestartCase {
    const char* name;
    int units;
    std::set<int> end_echo_lost;
    double restart_timeout = 0.6;
    int looks_lost_after_end = 0;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class RolloutRestarts : public testing::TestWithParam<RestartCase> {};

// The ends of six controllers take longer than one controller's restart time (three requests
// each: the log's newest record, the end), and each restarts a tenth of a second after its
// end. Every one is seen restarted: the restarts are looked for in turn, each from its own end,
// not one after the other's time is up. An end whose echo is lost is still looked for, and a
// look that goes unanswered is not the end of a unit whose time is up.
TEST_P(RolloutRestarts, EveryControllerIsSeenRestarted) {
    const RestartCase& c = GetParam();
    ScriptedField field(c.units, std::chrono::milliseconds(40), std::chrono::milliseconds(100),
                        c.end_echo_lost, {}, c.looks_lost_after_end);
    FILE* log = std::tmpfile();
    const RolloutResult r = run_rollout(field, Plan(c.units, c.restart_timeout), log);
    std::rewind(log);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), log));
    std::fclose(log);
    ASSERT_EQ(r.units.size(), static_cast<size_t>(c.units));
    for (const UnitOutcome& u : r.units) {
        EXPECT_TRUE(u.ok) << "controller " << int(u.address) << ": " << u.error << "\n" << text;
        EXPECT_EQ(u.error, "") << int(u.address);
    }
}

INSTANTIATE_TEST_SUITE_P(Field, RolloutRestarts,
                         testing::Values(RestartCase{"six", 6, {}},
                                         RestartCase{"six_two_end_echoes_lost", 6, {1, 4}},
                                         // Each one's time is up before it is first looked
                                         // at, and its first two looks go unanswered.
                                         RestartCase{"six_first_looks_lost", 6, {}, 0.3, 2}),
                         [](const testing::TestParamInfo<RestartCase>& i) {
                             return std::string(i.param.name);
                         });

// A controller that does not come back within its restart time is reported; the others are
// installed all the same.
TEST(RolloutRestarts, OneThatDoesNotComeBackIsReportedAndTheOthersInstalled) {
    ScriptedField field(3, std::chrono::milliseconds(20), std::chrono::milliseconds(50), {},
                        {{2, std::chrono::milliseconds(60000)}});
    FILE* log = std::tmpfile();
    const RolloutResult r = run_rollout(field, Plan(3, 0.3), log);
    std::fclose(log);
    ASSERT_EQ(r.units.size(), 3u);
    EXPECT_TRUE(r.units[0].ok) << r.units[0].error;
    EXPECT_FALSE(r.units[1].ok);
    EXPECT_NE(r.units[1].error.find("neither kept the transfer open nor came back"),
              std::string::npos)
        << r.units[1].error;
    EXPECT_TRUE(r.units[2].ok) << r.units[2].error;
}

}  // namespace
}  // namespace vanectl
