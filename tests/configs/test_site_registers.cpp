// The site registers of the builds that keep a stored site: latitude and longitude commit through
// their full-width and compact pairs like any checked float pair, with their range.
#include "tests/protocol_support.h"

using namespace proto_test;

namespace {

TEST_F(Protocol, EveryPlacePairCommitsWithinItsRange) {
    struct Case {
        uint16_t reg;
        float ConfigParaDef::*field;
        float good;
        float out_of_range;
    } cases[] = {
        {45, &ConfigParaDef::Longitude, 8.55f, 180.5f},
        {391, &ConfigParaDef::Longitude, -70.3f, -181.0f},
        {47, &ConfigParaDef::Latitude, 45.5f, -90.5f},
        {393, &ConfigParaDef::Latitude, -33.3f, 91.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        cfg().*c.field = 10.0f;
        Handle(WriteMany(c.reg, {FloatHi(c.good), FloatLo(c.good)}));
        EXPECT_EQ(cfg().*c.field, c.good);
        EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);
        Handle(WriteMany(c.reg, {FloatHi(c.out_of_range), FloatLo(c.out_of_range)}));
        EXPECT_EQ(cfg().*c.field, c.good);
        EXPECT_EQ(Values(Handle(Read(c.reg, 2))),
                  (std::vector<uint16_t>{FloatHi(c.good), FloatLo(c.good)}));
    }
}

}  // namespace
