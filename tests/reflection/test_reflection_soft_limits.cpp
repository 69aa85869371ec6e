// Biaxial-reflection build: the elevation axis's soft limits as the master writes them. This
// build reads its elevation from the nadir (90 with the mirror's normal horizontal, 180 with it
// at the zenith), so the upper limit may go one degree past the zenith, to 181, in the float
// pair and in the compact pair alike.
#include <cmath>

#include "tests/protocol_support.h"

namespace {

using namespace proto_test;

static_assert(ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION);

uint16_t ReadOne(uint16_t reg) {
    const Bytes reply = Handle(Read(reg, 1));
    EXPECT_EQ(reply.size(), 5u) << "register " << reg;
    return reply.size() == 5 ? Get16(reply, 3) : 0xDEAD;
}

struct PairCase {
    float value;
    bool taken;
};

TEST_F(Protocol, UpperSoftLimitPairTakesTheWholeTravelToTheZenith) {
    const PairCase cases[] = {
        {135.0f, true},  {181.0f, true},         {180.5f, true}, {181.01f, false},
        {300.0f, false}, {std::nanf(""), false}, {91.0f, true},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.value);
        cfg().WSoftLimitAngle = 100.0f;
        Handle(WriteMany(105, {FloatHi(c.value), FloatLo(c.value)}));
        if (c.taken)
            EXPECT_EQ(cfg().WSoftLimitAngle, c.value);
        else
            EXPECT_EQ(cfg().WSoftLimitAngle, 100.0f);
    }
}

TEST_F(Protocol, LowerSoftLimitPairKeepsItsBound) {
    cfg().ESoftLimitAngle = 10.0f;
    Handle(WriteMany(103, {FloatHi(-1.0f), FloatLo(-1.0f)}));
    EXPECT_EQ(cfg().ESoftLimitAngle, 10.0f);
    Handle(WriteMany(103, {FloatHi(60.0f), FloatLo(60.0f)}));
    EXPECT_EQ(cfg().ESoftLimitAngle, 60.0f);
}

TEST_F(Protocol, CompactSoftLimitPairReachesTheZenithToo) {
    cfg().ESoftLimitAngle = 35.0f;
    cfg().WSoftLimitAngle = 100.0f;
    Handle(WriteOne(415, (40 << 8) | 181));
    EXPECT_EQ(cfg().ESoftLimitAngle, 40.0f);
    EXPECT_EQ(cfg().WSoftLimitAngle, 181.0f);
    EXPECT_EQ(ReadOne(415), (40 << 8) | 181);
    Handle(WriteOne(415, (40 << 8) | 182));
    EXPECT_EQ(cfg().WSoftLimitAngle, 181.0f) << "182 is past the zenith's degree";
}

}  // namespace
