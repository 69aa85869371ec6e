// The radio channel of a field: who hears a frame, when, and what is lost to collisions, to
// other parameters and to the seeded noise.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "programs/vanefield/air.h"
#include "programs/vanefield/layout.h"
#include "tests/support.h"

namespace {

using field::Air;
using field::AirConfig;
using field::ModuleParams;
using field::Reception;
using field::Station;

constexpr uint64_t kLatency = 20000;

Station station(const char* name, int number, double x, double range = 300) {
    Station s;
    s.name = name;
    s.number = number;
    s.x = x;
    s.range_m = range;
    return s;
}

// The master at 0 reaching 500 m; units 1 and 2 close by, unit 3 at 450 m whose radio does not
// carry back to the master.
std::vector<Station> line_of_three() {
    return {station("master", -1, 0, 500), station("1", 1, 100), station("2", 2, 200),
            station("3", 3, 450)};
}

struct Heard {
    size_t to;
    uint64_t at;
    std::vector<uint8_t> bytes;
};

std::vector<Heard> decide(Air& air, uint64_t until) {
    std::vector<Heard> out;
    air.decide(until, [&](const Reception& r) {
        out.push_back({r.to, r.at_us, std::vector<uint8_t>(r.bytes, r.bytes + r.n)});
    });
    return out;
}

std::vector<size_t> receivers(const std::vector<Heard>& h) {
    std::vector<size_t> r;
    for (const Heard& x : h) r.push_back(x.to);
    return r;
}

TEST(FieldAir, AFrameIsHeardAtItsEndByEveryModuleInTheSendersReach) {
    AirConfig c;
    c.latency_us = kLatency;
    Air air(c, line_of_three());
    const uint8_t req[8] = {1, 3, 0, 0, 0, 5, 0x85, 0xC9};
    air.send(0, 1000000, req, sizeof req);
    // Eight bytes at 9600 bit/s on the air: 6667 us, after the module's latency.
    const uint64_t end = 1000000 + kLatency + 6667;
    EXPECT_TRUE(decide(air, end).empty()) << "nothing is heard before the frame has ended";
    const auto h = decide(air, end + 1);
    EXPECT_EQ(receivers(h), (std::vector<size_t>{1, 2, 3}));
    for (const Heard& x : h) {
        EXPECT_EQ(x.at, end);
        EXPECT_EQ(x.bytes, std::vector<uint8_t>(req, req + 8));
    }
    // Unit 3's radio carries 300 m: unit 2 hears it, the master at 450 m does not.
    air.send(3, 2000000, req, 7);
    EXPECT_EQ(receivers(decide(air, 3000000)), (std::vector<size_t>{2}));
    EXPECT_TRUE(air.in_reach(0, 3));
    EXPECT_FALSE(air.in_reach(3, 0));
}

TEST(FieldAir, OverlappingFramesAreBothLostWhereBothAreHeardAndOnlyThere) {
    AirConfig c;
    c.latency_us = kLatency;
    // Units 1 and 3 answer together; unit 1 (at 100 m) is in reach of the master and unit 2,
    // unit 3 (at 450 m) only of unit 2.
    Air air(c, line_of_three());
    const uint8_t a[20] = {1}, b[20] = {3};
    air.send(1, 1000000, a, sizeof a);
    air.send(3, 1005000, b, sizeof b);
    const auto h = decide(air, 2000000);
    // At unit 2 the two overlap: both lost there. The master hears unit 1 alone; unit 3 is out
    // of unit 1's reach.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].to, 0u);
    EXPECT_EQ(h[0].bytes[0], 1);
    EXPECT_EQ(air.counters().collided, 2u);
    // Frames that follow each other are both heard.
    air.send(1, 3000000, a, sizeof a);
    air.send(3, 3000000 + air.air_time_us(20) + 1, b, sizeof b);
    EXPECT_EQ(receivers(decide(air, 4000000)), (std::vector<size_t>{0, 2, 2}));
}

TEST(FieldAir, AModuleSendsOneFrameAtATime) {
    AirConfig c;
    c.latency_us = kLatency;
    Air air(c, line_of_three());
    const uint8_t a[100] = {}, b[10] = {};
    air.send(0, 1000000, a, sizeof a);
    air.send(0, 1010000, b, sizeof b);  // taken while the first is still on the air
    const auto h = decide(air, 2000000);
    ASSERT_EQ(h.size(), 6u);
    const uint64_t first_end = 1000000 + kLatency + air.air_time_us(100);
    EXPECT_EQ(h[0].at, first_end);
    EXPECT_EQ(h[3].at, first_end + air.air_time_us(10)) << "the second waits for the first";
}

struct ParamCase {
    const char* what;
    ModuleParams params;
    bool heard;   // as a receiver: takes the master's frame
    bool spoils;  // as another sender at the same time: spoils a reception on channel 0
};

class FieldAirParams : public testing::TestWithParam<ParamCase> {};

// Everyone else is on YBT channel 0, network 0, address 0. A module on another channel or of
// another family hears nothing of them, and its frames spoil nothing of theirs; on another
// network or address it hears the frame but takes nothing, and its own frames still collide.
TEST_P(FieldAirParams, TheModulesOwnParametersDecideWhoTakesAFrame) {
    AirConfig c;
    c.latency_us = kLatency;
    std::vector<Station> s = {station("master", -1, 0, 500), station("1", 1, 100),
                              station("2", 2, 150)};
    s[1].params = GetParam().params;
    Air receiving(c, s);
    const uint8_t f[8] = {0xAA}, g[8] = {0xBB};
    receiving.send(0, 1000000, f, sizeof f);
    EXPECT_EQ(receivers(decide(receiving, 2000000)),
              GetParam().heard ? (std::vector<size_t>{1, 2}) : (std::vector<size_t>{2}));
    // Unit 2 with these parameters sends while the master does: does unit 1 still take the
    // master's frame?
    std::swap(s[1].params, s[2].params);
    Air sending(c, s);
    sending.send(0, 1000000, f, sizeof f);
    sending.send(2, 1000000, g, sizeof g);
    bool took = false;
    for (const Heard& h : decide(sending, 2000000))
        took = took || (h.to == 1 && h.bytes[0] == 0xAA);
    EXPECT_EQ(took, !GetParam().spoils) << GetParam().what;
}

ModuleParams params(uint8_t family, uint64_t channel, uint8_t net, uint16_t address) {
    ModuleParams p;
    p.family = family;
    p.channel = channel;
    p.net = net;
    p.address = address;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldAirParams,
    testing::Values(ParamCase{"the same", params(0, 0, 0, 0), true, true},
                    ParamCase{"another channel", params(0, 5, 0, 0), false, false},
                    ParamCase{"another family", params(1, 0, 0, 0), false, false},
                    ParamCase{"another network", params(0, 0, 7, 0), false, true},
                    ParamCase{"another address", params(0, 0, 0, 9), false, true},
                    ParamCase{"listening to every address", params(0, 0, 0, 0xFFFF), true, true}),
    [](const testing::TestParamInfo<ParamCase>& info) {
        std::string n = info.param.what;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(FieldAir, LinkRulesOverrideTheDistanceAndCarryTheirOwnLoss) {
    AirConfig c;
    c.latency_us = kLatency;
    c.links.push_back({0, 3, 1, -1});    // unit 3 reaches the master after all
    c.links.push_back({0, 1, 0, -1});    // unit 1 and the master never hear each other
    c.links.push_back({0, 2, -1, 1.0});  // every frame between the master and unit 2 is lost
    Air air(c, line_of_three());
    const uint8_t f[8] = {};
    air.send(0, 1000000, f, sizeof f);
    EXPECT_EQ(receivers(decide(air, 2000000)), (std::vector<size_t>{3}));
    air.send(3, 3000000, f, sizeof f);
    EXPECT_EQ(receivers(decide(air, 4000000)), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(air.counters().lost, 1u);
}

TEST(FieldAir, RandomLossFollowsItsRateAndItsSeed) {
    auto run = [](uint64_t seed) {
        AirConfig c;
        c.latency_us = kLatency;
        c.loss = 0.1;
        c.seed = seed;
        Air air(c, line_of_three());
        const uint8_t f[8] = {};
        std::vector<size_t> got;
        for (int i = 0; i < 2000; ++i) {
            air.send(0, 1000000ull * (i + 1), f, sizeof f);
            for (size_t r : receivers(decide(air, 1000000ull * (i + 1) + 500000))) got.push_back(r);
        }
        return std::make_pair(got, air.counters().lost);
    };
    const auto a = run(1), b = run(1), other = run(2);
    EXPECT_EQ(a.first, b.first) << "the same seed loses the same receptions";
    EXPECT_NE(a.first, other.first);
    // 6000 receptions at 10 %: 600 expected, well within 500 to 700.
    EXPECT_GT(a.second, 500u);
    EXPECT_LT(a.second, 700u);
}

TEST(FieldAir, TheLogTellsWhoHeardWhatAndWhereItCollided) {
    AirConfig c;
    c.latency_us = kLatency;
    Air air(c, line_of_three());
    support::TempDir dir;
    const std::string path = dir.path() + "/air.log";
    FILE* log = std::fopen(path.c_str(), "w");
    air.set_log(log);
    const uint8_t a[3] = {0x01, 0x03, 0x02}, b[3] = {0x03, 0x03, 0x02};
    air.send(0, 1000000, a, sizeof a);
    air.send(1, 3000000, a, sizeof a);
    air.send(3, 3000000, b, sizeof b);
    decide(air, 5000000);
    std::fclose(log);
    const std::string text = support::read_file(path);
    EXPECT_NE(text.find("#1 @1.020000 to 1.022500 master: 01 03 02 | heard 1-3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("#2 @3.020000 to 3.022500 1: 01 03 02 | heard master | collided at 2 "
                        "(with #3)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("#3 @3.020000 to 3.022500 3: 03 03 02 | heard by none | collided at 2 "
                        "(with #2)"),
              std::string::npos)
        << text;
}

TEST(FieldLayout, RowsDefaultsLinksAndTheirErrors) {
    support::TempDir dir;
    const std::string path = dir.path() + "/layout";
    auto load = [&](const std::string& text, field::Layout* l, std::string* err) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return field::load_layout(path, l, err);
    };
    field::Layout l;
    std::string err;
    ASSERT_TRUE(
        load("# a field\n"
             "master 0 0 range=800\n"
             "defaults range=250 channel=3\n"
             "1 10 5\n"
             "1 20 5 name=spare\n"
             "1 30 5 net=9\n"
             "link 1 master off\n"
             "air latency=0.03 loss=0.02\n",
             &l, &err))
        << err;
    ASSERT_EQ(l.units.size(), 3u);
    EXPECT_EQ(l.master.range_m, 800);
    EXPECT_EQ(l.master.params.channel, 3u);
    EXPECT_EQ(l.units[0].range_m, 250);
    EXPECT_EQ(l.units[1].name, "spare");
    EXPECT_EQ(l.units[2].name, "1#2") << "a second unit of an address gets a name of its own";
    EXPECT_EQ(l.units[2].module.net, 9);
    EXPECT_EQ(l.air.latency_us, 30000u);
    ASSERT_EQ(l.air.links.size(), 1u);
    EXPECT_EQ(l.air.links[0].reach, 0);
    struct Bad {
        const char* text;
        const char* says;
    };
    for (const Bad& b : {Bad{"1 0 0\n", ":1: no master row"},
                         Bad{"master 0 0\nmaster 1 1\n1 0 0\n", ":2: a second master"},
                         Bad{"master 0 0\n255 0 0\n", ":2: '255' is neither"},
                         Bad{"master 0 0\n1 x 0\n", ":2: a station row"},
                         Bad{"master 0 0\n1 0 0 range=-1\n", ":2: range takes"},
                         Bad{"master 0 0\n1 0 0 colour=red\n", ":2: 'colour=red'"},
                         Bad{"master 0 0\n1 0 0\nlink 1 7\n", ":3: no station named 7"},
                         Bad{"master 0 0\n1 0 0\nair loss=2\n", ":3: air takes"}}) {
        field::Layout x;
        std::string e;
        EXPECT_FALSE(load(b.text, &x, &e)) << b.text;
        EXPECT_NE(e.find(b.says), std::string::npos) << e;
    }
}

}  // namespace
