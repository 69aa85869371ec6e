// The fault words reported to the master, rebuilt from the raw words on every link cycle.
#include <gtest/gtest.h>

#include "GlobalDefine.h"
#include "MotorProtection.h"

namespace {

class WarningReport : public testing::Test {
  protected:
    WarningAndFaultDef& raw = GlobalVariable.WarningAndFault;
    WarningAndFaultDef& shown = GlobalVariable.WarningAndFaultUpdate;
};

TEST_F(WarningReport, CopiesBothWordsWhileNoEmergencyOrBatteryFailure) {
    raw.Word[0] = 0x80400023u;  // TimeLost, ConfigParaSectorError, stuck, reversed, over-current
    raw.Word[1] = 1u;           // BatNoCom
    UpdateWarningDealFromRawWarning();
    EXPECT_EQ(shown.Word[0], 0x80400023u);
    EXPECT_EQ(shown.Word[1], 1u);
    raw.Word[0] = 0;
    raw.Word[1] = 0;
    UpdateWarningDealFromRawWarning();
    EXPECT_EQ(shown.Word[0], 0u);
    EXPECT_EQ(shown.Word[1], 0u);
}

TEST_F(WarningReport, EmergencyHidesLaterFaultsButKeepsEarlierReportedOnes) {
    raw.T0Reversed = 1;
    raw.T0OverCurrent = 1;
    UpdateWarningDealFromRawWarning();
    raw.EMSOpen = 1;
    raw.T0OverCurrent = 1;
    raw.T0Reversed = 0;  // cleared in the raw word, still shown as it was
    raw.BatNoCom = 1;
    UpdateWarningDealFromRawWarning();
    EXPECT_EQ(shown.EMSOpen, 1u);
    EXPECT_EQ(shown.T0OverCurrent, 0u);  // one of the bits an emergency clears
    EXPECT_EQ(shown.T0Reversed, 1u);     // the others keep their reported value
    EXPECT_EQ(shown.Word[1], 0u);
}

TEST_F(WarningReport, BatteryFailureClearsExactlyTheListedBits) {
    shown.Word[0] = 0xFFFFFFFFu;
    shown.Word[1] = 0xFFFFFFFFu;
    raw.Word[0] = 1u << 30;  // BatError only
    UpdateWarningDealFromRawWarning();
    // Cleared: 0, 2, 3, 5, 6, 7, 22, 23, 24, 25, 27, 29, 31; EMSOpen follows the raw word.
    const uint32_t cleared = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7) |
                             (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 27) |
                             (1u << 29) | (1u << 31) | (1u << 26);
    EXPECT_EQ(shown.Word[0], 0xFFFFFFFFu & ~cleared);
    EXPECT_EQ(shown.Word[1], 0u);
}

}  // namespace
