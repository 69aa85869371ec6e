// The controller's register map against the master's: every register vanectl names is served
// by the firmware with the same width and access (protected or not), and every register the
// firmware serves is one vanectl names. Both tables are read in-process: the firmware's map
// (VelaRegisterMap) and the tool's (vanectl_decode). The frame handler's handler arrays are
// filled from the map, and what the map says of a read-only or reserved register holds for the
// handler behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "GlobalDefine.h"
#include "ProtocolVariant.h"
#include "VelaProtocol.h"
#include "programs/vanectl/registers.h"

namespace {

std::map<uint16_t, const RegisterEntry*> FirmwareMap() {
    uint16_t count = 0;
    const RegisterEntry* map = VelaRegisterMap(&count);
    std::map<uint16_t, const RegisterEntry*> by_number;
    for (uint16_t i = 0; i < count; ++i) by_number[map[i].number] = &map[i];
    return by_number;
}

bool IsProtected(uint16_t reg) {
    const auto& p = variant::kProtectedRegisters;
    return std::find(p.begin(), p.end(), reg) != p.end();
}

RegAccess AccessOf(const vanectl::Register& r) {
    switch (r.access) {
        case vanectl::Access::kRead:
            return RegAccess::kRead;
        case vanectl::Access::kReadWrite:
            return RegAccess::kReadWrite;
        case vanectl::Access::kWrite:
            return RegAccess::kWrite;
    }
    return RegAccess::kReserved;
}

const char* Name(RegAccess a) {
    switch (a) {
        case RegAccess::kReserved:
            return "reserved";
        case RegAccess::kRead:
            return "read-only";
        case RegAccess::kReadWrite:
            return "read-write";
        case RegAccess::kWrite:
            return "write-only";
    }
    return "?";
}

TEST(RegisterMap, EveryRegisterTheMasterNamesIsServedWithItsWidthAndAccess) {
    const auto firmware = FirmwareMap();
    for (const vanectl::Register& r : vanectl::register_table()) {
        SCOPED_TRACE(std::string(r.name) + " (" + std::to_string(r.number) + ")");
        const int width = r.width();
        for (int k = 0; k < width; ++k) {
            const uint16_t n = static_cast<uint16_t>(r.number + k);
            const auto it = firmware.find(n);
            ASSERT_NE(it, firmware.end()) << "register " << n << " is not served";
            const RegisterEntry& e = *it->second;
            const RegPart want = width == 1 ? RegPart::kSingle
                                 : k == 0   ? RegPart::kHigh
                                            : RegPart::kLow;
            EXPECT_EQ(e.part, want) << "register " << n << ": not the same width";
            EXPECT_STREQ(Name(e.access), Name(AccessOf(r))) << "register " << n;
            EXPECT_EQ(IsProtected(n), r.is_protected) << "register " << n << ": protection";
        }
    }
}

TEST(RegisterMap, EveryRegisterTheFirmwareServesIsNamedByTheMaster) {
    for (const auto& [n, e] : FirmwareMap()) {
        SCOPED_TRACE(n);
        if (e->access == RegAccess::kReserved) {
            EXPECT_EQ(vanectl::find_by_number(n), nullptr) << "a reserved place named";
            continue;
        }
        // The low half of a pair belongs to the entry of its high half.
        const uint16_t first = e->part == RegPart::kLow ? static_cast<uint16_t>(n - 1) : n;
        const vanectl::Register* r = vanectl::find_by_number(first);
        ASSERT_NE(r, nullptr) << "served but not named by the master";
        EXPECT_EQ(r->width(), e->part == RegPart::kSingle ? 1 : 2);
    }
}

// The frame handler serves exactly what the map lists: each listed register of the main and
// log-control tables has a handler, and no other register has one.
TEST(RegisterMap, TheHandlerArraysAreFilledFromTheMap) {
    VelaProtocolInit();
    VelaLProtocolInit();
    const auto firmware = FirmwareMap();
    for (uint16_t n = 0; n < VELA_REGISTER_COUNT; ++n)
        EXPECT_EQ(GetVelaProtocl()[n] != nullptr, firmware.count(n) == 1) << "register " << n;
    for (uint16_t i = 0; i < VELA_L_REGISTER_COUNT; ++i) {
        const uint16_t n = static_cast<uint16_t>(VELA_L_REGISTER_BASE + i);
        EXPECT_EQ(GetVelaLProtocl()[i] != nullptr, firmware.count(n) == 1) << "register " << n;
    }
}

// A write to a register the map calls read-only or reserved changes nothing in the state, and
// a reserved place reads 0.
TEST(RegisterMap, ReadOnlyAndReservedRegistersIgnoreWrites) {
    VelaProtocolInit();
    VelaLProtocolInit();
    auto before = std::make_unique<GlobalVariableDef>();
    for (const auto& [n, e] : FirmwareMap()) {
        if (e->access != RegAccess::kRead && e->access != RegAccess::kReserved) continue;
        SCOPED_TRACE(n);
        RegisterHandler h = n < VELA_REGISTER_COUNT ? GetVelaProtocl()[n]
                                                    : GetVelaLProtocl()[n - VELA_L_REGISTER_BASE];
        ASSERT_NE(h, nullptr);
        GlobalVariable.ConfigPara.ComID = 7;
        GlobalVariable.FixePara.DeviceType = 28;
        GlobalVariable.Motor[0].ActualAngle = 45.5f;
        std::memcpy(before.get(), &GlobalVariable, sizeof GlobalVariable);
        unsigned short v = 0x1234;
        h(1, &v);
        EXPECT_EQ(std::memcmp(before.get(), &GlobalVariable, sizeof GlobalVariable), 0);
        if (e->access == RegAccess::kReserved) {
            v = 0;
            h(0, &v);
            EXPECT_EQ(v, 0);
        }
    }
}

}  // namespace
