// Frame handler: addressing, function codes, windows, refusals, relay answers.
#include "protocol_support.h"

using namespace proto_test;

namespace {

// ---------------------------------------------------------------------------------------------
// Reply shapes and silences, each from a fresh controller at address 5 whose registers 53, 55
// and 56 hold known values.

struct FrameCase {
    // Label used in failure messages through PrintTo; generated test names use the case index
    // instead.
    const char* name;
    // Complete frame as given to Handle, built by the helpers below or by Read, WriteOne,
    // WriteMany and ScatteredRead.
    Bytes request;
    size_t reply_length;  // 0: no reply
    // Expected second byte of the reply, checked only when reply_length is not zero.
    uint8_t reply_code;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

// Each table row runs on a fresh Protocol fixture, so registers set by one row never reach
// another.
class Frames : public Protocol, public testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, ReplyOrSilence) {
    const FrameCase& c = GetParam();
    const Bytes reply = Handle(c.request);
    // The length is asserted first so that a silent reply never indexes reply[0] or reply[1].
    ASSERT_EQ(reply.size(), c.reply_length) << c.name;
    if (reply.empty()) return;
    // Every non-empty reply must start with OWN, the address the fixture's controller answers on.
    EXPECT_EQ(reply[0], OWN);
    EXPECT_EQ(reply[1], c.reply_code);
}

// Wraps a literal byte list with a CRC, so a malformed frame still passes the checksum and reaches
// the field checks.
Bytes Raw(std::initializer_list<uint8_t> b) {
    return WithCrc(Bytes(b));
}

Bytes ScatteredWithBadInnerCrc() {
    Bytes b = ScatteredRead({7, 9});
    // Flips the low bit of the byte two from the end of the scattered-read frame; the table
    // expects no reply to the altered frame.
    b[b.size() - 2] ^= 0x01;
    return b;
}

Bytes ScatteredOf(uint16_t count) {
    // Lists register 5 count times: 127 entries give a reply of 3 + 2·127 = 257 bytes, while 128
    // would need 259 and get silence.
    std::vector<uint16_t> regs(count, 5);
    return ScatteredRead(regs);
}

// A reply is address, code and byte count plus two bytes per register: 10 registers give 3 + 20 =
// 23, the operation window cut to 90 gives 3 + 180 = 183, and the 26-register hardware block 3 +
// 52 = 55, while single writes echo six bytes. A length of 0 means silence, which covers
// broadcasts, other addresses, bad ranges and short frames alike.
INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    testing::Values(
        FrameCase{"read 0..9 to own address", Read(0, 10), 23, 0x03},
        FrameCase{"read 0..9 broadcast", Read(0, 10, 0), 0, 0},
        FrameCase{"read 0..9 to another controller", Read(0, 10, 6), 0, 0},
        FrameCase{"read crossing 499", Read(495, 10), 0, 0},
        FrameCase{"read of unassigned numbers", Read(600, 1), 0, 0},
        FrameCase{"read crossing from the log window", Read(10180, 20), 0, 0},
        FrameCase{"read of 10006, not readable", Read(10006, 1), 0, 0},
        FrameCase{"read of 10009, not readable", Read(10009, 1), 0, 0},
        FrameCase{"operation window cut to 90", Read(10300, 100), 183, 0x03},
        FrameCase{"127 registers fit one reply", Read(0, 127), 257, 0x03},
        FrameCase{"128 registers do not", Read(0, 128), 0, 0},
        FrameCase{"log-control range cut to 390 registers", Read(10000, 400), 0, 0},
        FrameCase{"range past register 65535", Read(65500, 100), 0, 0},
        FrameCase{"empty hardware block reads zeros", Read(40000, 26), 55, 0x03},
        FrameCase{"single write past the hardware block", WriteOne(40026, 1), 0, 0},
        FrameCase{"single write between tables", WriteOne(5000, 1), 0, 0},
        FrameCase{"single write of a register without handler", WriteOne(19, 1), 6, 0x06},
        FrameCase{"plain write of a protected register", WriteOne(53, 2000), 0, 0},
        FrameCase{"privileged write of a protected register", WriteOne(53, 2000, 0xA0), 6, 0xA0},
        FrameCase{"privileged write of a plain register", WriteOne(84, 40, 0xA0), 0, 0},
        FrameCase{"multiple write of 8 bytes", Raw({OWN, 0x10, 0, 52, 0, 1}), 0, 0},
        FrameCase{"multiple write ending on a protected register", WriteMany(50, {1, 2, 3, 4}), 0,
                  0},
        FrameCase{"privileged multiple write of plain registers", WriteMany(82, {1}, 0xA1), 0, 0},
        FrameCase{"multiple write asking for more values than sent", WriteMany(82, {1}, 0x10, 3), 0,
                  0},
        FrameCase{"multiple write wrapping past 65535", WriteMany(65535, {1, 2}), 0, 0},
        FrameCase{"scattered read of 7 and 9", ScatteredRead({7, 9}), 7, 0xA3},
        FrameCase{"scattered read listing 500", ScatteredRead({7, 9, 500}), 0, 0},
        FrameCase{"scattered read with a bad inner CRC", ScatteredWithBadInnerCrc(), 0, 0},
        FrameCase{"scattered read of nothing", ScatteredRead({}), 0, 0},
        FrameCase{"scattered read of 127 registers", ScatteredOf(127), 257, 0xA3},
        FrameCase{"scattered read of 128 registers", ScatteredOf(128), 0, 0},
        FrameCase{"scattered read listing more than the frame holds",
                  Raw({OWN, 0xA3, 0, 100, 0, 7}), 0, 0},
        FrameCase{"radio power-off of register 1", WriteMany(1, {0}, 0x68), 0, 0},
        FrameCase{"radio power-off without its value", Raw({OWN, 0x68, 0, 0, 0, 1, 2}), 0, 0},
        FrameCase{"read shorter than its fields", Raw({OWN, 0x03, 0, 0}), 0, 0},
        FrameCase{"frame of address and code only", Raw({OWN, 0x03}), 0, 0}),
    [](const testing::TestParamInfo<FrameCase>& info) {
        // The descriptions hold spaces and commas, which GoogleTest does not accept in parameter
        // names, so cases are named by index and the description is shown through PrintTo.
        return "case" + std::to_string(info.index);
    });

// Function codes that this build does not serve get no reply.
class Unserved : public Protocol, public testing::WithParamInterface<uint8_t> {};

TEST_P(Unserved, NoReplyAndNoChange) {
    // A well-formed six-byte body carrying the function code under test, so only the code can
    // account for the silence.
    Bytes b{OWN, GetParam(), 0, 28, 0, 0};
    // Raw byte snapshot of all of GlobalVariable; the memcmp after the call shows that no field
    // changed at all, not just the fields a test would think to check.
    const Bytes before(reinterpret_cast<uint8_t*>(&GlobalVariable),
                       reinterpret_cast<uint8_t*>(&GlobalVariable) + sizeof GlobalVariable);
    EXPECT_TRUE(Handle(WithCrc(b)).empty());
    EXPECT_EQ(0, std::memcmp(before.data(), &GlobalVariable, sizeof GlobalVariable));
}

// 0x71 is also the code used for forwarded relay answers further down; as a request it gets no
// reply.
INSTANTIATE_TEST_SUITE_P(Codes, Unserved,
                         testing::Values(0x01, 0x04, 0x05, 0x0F, 0x71, 0xA2, 0xFF));

// ---------------------------------------------------------------------------------------------
// Reads

TEST_F(Protocol, ReadReplyCarriesAddressCountAndValuesInOrder) {
    GlobalVariable.FixePara.DeviceEdition = 0x1234;
    GlobalVariable.FixePara.DeviceType = 28;
    // The 32-bit mode spans registers 1 and 2, high word first, so 0x00010020 reads back as
    // 0x0001, then 0x0020.
    GlobalVariable.WorkMode.WorkMode = 0x00010020;
    const Bytes reply = Handle(Read(0, 10));
    ASSERT_EQ(reply.size(), 23u);
    // reply[2] is the byte count, two per register: 10 registers give 20.
    EXPECT_EQ(reply[2], 20);
    const std::vector<uint16_t> v = Values(reply);
    EXPECT_EQ(v[0], 0x1234);
    EXPECT_EQ(v[1], 0x0001);
    EXPECT_EQ(v[2], 0x0020);
    EXPECT_EQ(v[5], 28);
    // Register 9 carries only the low half of the azimuth float, compared through FloatLo.
    EXPECT_EQ(v[9], FloatLo(GlobalVariable.AstronomyPara.AzimuthAngle));
}

TEST_F(Protocol, LogTransmitWindowShowsTheBufferThenZeros) {
    // Fills the 80-word transmit buffer with 0x100 + k, so each word shows its own index.
    for (uint16_t k = 0; k < 80; ++k) LogInfo.TxBuffer[k] = static_cast<uint16_t>(0x100 + k);
    // Register 10100 maps to word 0, so 10178 and 10179 are words 78 and 79 (0x14E, 0x14F); 10180
    // and 10181 lie past the 80 words and read 0 instead of being refused.
    EXPECT_EQ(Values(Handle(Read(10178, 4))), (std::vector<uint16_t>{0x14E, 0x14F, 0, 0}));
    EXPECT_EQ(Values(Handle(Read(10100, 1))), (std::vector<uint16_t>{0x100}));
}

TEST_F(Protocol, WaveformWindowMapsRegisterToWord) {
    GlobalVariable.Log.LogWave.wave[0] = 0xAAAA;
    GlobalVariable.Log.LogWave.wave[8191] = 0xBBBB;
    // Register 11000 + n reads wave[n]; 19191 is the last word, index 8191.
    EXPECT_EQ(Values(Handle(Read(11000, 1))), (std::vector<uint16_t>{0xAAAA}));
    EXPECT_EQ(Values(Handle(Read(19191, 1))), (std::vector<uint16_t>{0xBBBB}));
    // A two-register read that starts on the last word runs past the window, and the whole request
    // is refused rather than cut short.
    EXPECT_TRUE(Handle(Read(19191, 2)).empty());
}

TEST_F(Protocol, OperationWindowListsAskedRecordsThenZeros) {
    LogOperationDef& op = GlobalVariable.Log.LogOperation;
    op.Sum = 5;
    op.Index = 5;
    // Each record has eight data words; the fifth holds the slot number s, so the reply shows
    // which slot each record came from.
    for (uint16_t s = 0; s < 5; ++s) op.Data[s] = {2024, 0x0101, 0x0C00, 3, s, 0, 0, 0};
    // Ask_OperationNo names the first record returned; with Sum 5, only records 3, 4 and 5 exist
    // from there on.
    GlobalVariable.Log.Ask_OperationNo = 3;
    // The 90 registers hold ten blocks of nine words: the record number, then its eight data
    // words.
    const std::vector<uint16_t> v = Values(Handle(Read(10300, 90)));
    ASSERT_EQ(v.size(), 90u);
    for (uint16_t m = 0; m < 10; ++m) {
        const uint16_t* w = &v[m * 9];
        if (m < 3) {
            EXPECT_EQ(w[0], 3 + m);
            EXPECT_EQ(w[1], 2024);
            // The table has not wrapped (Index equals Sum), so record n sits in slot n − 1:
            // records 3, 4 and 5 show slots 2, 3 and 4.
            EXPECT_EQ(w[5], 2 + m) << "slot of record " << 3 + m;
        } else {
            // Blocks past the newest record read as zeros, not as older records.
            for (int i = 0; i < 9; ++i) EXPECT_EQ(w[i], 0) << "record " << m;
        }
    }
    // A request that starts inside the window still gets record A first.
    EXPECT_EQ(Values(Handle(Read(10310, 2))), (std::vector<uint16_t>{3, 2024}));
}

TEST_F(Protocol, OperationWindowWrapsOnceTheTableIsFull) {
    LogOperationDef& op = GlobalVariable.Log.LogOperation;
    // A Sum of 250, past the 100 slots, means the table is full and has wrapped.
    op.Sum = 250;
    op.Index = 40;  // slot of the next record: slot 40 holds the oldest
    // Data1 holds the slot index and shows at offset 5 of each nine-word block.
    for (uint16_t s = 0; s < 100; ++s) op.Data[s].Data1 = s;
    GlobalVariable.Log.Ask_OperationNo = 59;
    const std::vector<uint16_t> v = Values(Handle(Read(10300, 90)));
    EXPECT_EQ(v[0], 59);
    EXPECT_EQ(v[5], 98);  // record 59 in slot (40 + 58) mod 100
    // Record 61 is in slot (40 + 60) mod 100 = 0 and record 62 in slot 1, which shows the wrap
    // from the last slot back to the first.
    EXPECT_EQ(v[9 * 2 + 0], 61);
    EXPECT_EQ(v[9 * 2 + 5], 0);  // record 61 in slot 0
    EXPECT_EQ(v[9 * 3 + 0], 62);
    EXPECT_EQ(v[9 * 3 + 5], 1);
    GlobalVariable.Log.Ask_OperationNo = 101;
    // Record 101 lies past the 100 records held, so its whole block reads zero.
    for (uint16_t w : Values(Handle(Read(10300, 9)))) EXPECT_EQ(w, 0);
}

TEST_F(Protocol, ScatteredReadReturnsListedRegistersInListOrder) {
    GlobalVariable.FixePara.DeviceType = 28;
    GlobalVariable.FixePara.ProtocolVersion = 3;
    // Registers come back in listed order (29, 5, 19), not sorted, and 19 reads 0.
    const Bytes reply = Handle(ScatteredRead({29, 5, 19}));
    // 3 header bytes plus 2·3 value bytes give 9, with a byte count of 6.
    ASSERT_EQ(reply.size(), 9u);
    EXPECT_EQ(reply[2], 6);
    EXPECT_EQ(Values(reply), (std::vector<uint16_t>{3, 28, 0}));
}

// ---------------------------------------------------------------------------------------------
// Writes

TEST_F(Protocol, ProtectedRegisterNeedsThePrivilegedWrite) {
    cfg().Battery_Low_TriggerValue = 2200;
    // The plain code 0x06 on protected register 53 is dropped without a reply, leaving the value
    // and the save flag untouched.
    EXPECT_TRUE(Handle(WriteOne(53, 2000)).empty());
    EXPECT_EQ(cfg().Battery_Low_TriggerValue, 2200);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 0u);

    const Bytes request = WriteOne(53, 2000, 0xA0);
    Bytes expected = Echo(request);
    // With 0xA0 the reply is the echo of the request, and the save flag rises.
    EXPECT_EQ(Handle(request), expected);
    EXPECT_EQ(cfg().Battery_Low_TriggerValue, 2000);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);
}

TEST_F(Protocol, MultipleWriteSkipsProtectedRegistersInsideItsRange) {
    cfg().EWTracingAccuracy = 1.0f;
    GlobalVariable.ConfigParaBuffer.EWTracingAccuracy = 2.0f;  // staged high half 0x4000
    cfg().Battery_Low_TriggerValue = 2200;
    cfg().Battery_Low_RecoveryValue = 2300;
    // The range 52..55 is accepted because only its ends are checked; inside it, 53 and 54 are
    // skipped while 52 and 55 are written.
    const Bytes request = WriteMany(52, {0x0000, 1900, 1900, 0x1234});
    EXPECT_EQ(Handle(request), Echo(request));
    EXPECT_EQ(cfg().EWTracingAccuracy, 2.0f) << "52 completed the staged value";
    EXPECT_EQ(cfg().Battery_Low_TriggerValue, 2200);
    EXPECT_EQ(cfg().Battery_Low_RecoveryValue, 2300);

    // Starting on 53 puts a protected register at one end, so the whole write is refused without a
    // reply.
    EXPECT_TRUE(Handle(WriteMany(53, {1900, 1900, 0, 0})).empty());
    EXPECT_EQ(cfg().Battery_Low_TriggerValue, 2200);
}

TEST_F(Protocol, PrivilegedMultipleWriteWritesEveryRegisterOfItsRange) {
    // 0xA1 is the privileged multiple write; with a protected end it writes each writable register
    // in 53..56.
    const Bytes request = WriteMany(53, {1900, 2000, 0, 2100}, 0xA1);
    const Bytes reply = Handle(request);
    ASSERT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply[1], 0xA1);
    EXPECT_EQ(cfg().Battery_Low_TriggerValue, 1900);
    EXPECT_EQ(cfg().Battery_Low_RecoveryValue, 2000);
    EXPECT_EQ(cfg().Battery_Empty_RecoveryValue, 0) << "56 is read-only, 96 not in the range";

    // 52..55 has no protected end under the check, so 0xA1 refuses it.
    EXPECT_TRUE(Handle(WriteMany(52, {0, 1950, 1950, 0}, 0xA1)).empty());
    EXPECT_EQ(cfg().Battery_Low_TriggerValue, 1900);
}

TEST_F(Protocol, MultipleWriteShortOfItsValuesChangesNothing) {
    cfg().PowerMode = 1;
    cfg().CleaningDockAzimuthAngle = 10;
    // Count 2, one value: the second value would come from the CRC bytes.
    EXPECT_TRUE(Handle(WriteMany(82, {2}, 0x10, 2)).empty());
    // Count 300 against a 300-byte buffer.
    EXPECT_TRUE(Handle(WriteMany(82, {2, 20}, 0x10, 300)).empty());
    // Neither short frame stored a register or made a record, so the count is checked before any
    // value is written.
    EXPECT_EQ(cfg().PowerMode, 1);
    EXPECT_EQ(cfg().CleaningDockAzimuthAngle, 10);
    EXPECT_TRUE(ParamRecords().empty());
}

TEST_F(Protocol, BroadcastIsCarriedOutButNeverAnswered) {
    // Address 0 changes PowerMode and CleaningDockAngle but gets no reply, for both write codes.
    EXPECT_TRUE(Handle(WriteOne(82, 2, 0x06, 0)).empty());
    EXPECT_EQ(cfg().PowerMode, 2);
    EXPECT_TRUE(Handle(WriteMany(84, {45}, 0x10, -1, 0)).empty());
    EXPECT_EQ(cfg().CleaningDockAngle, 45);
}

TEST_F(Protocol, AddressChangeIsAcknowledgedFromTheOldAddress) {
    // Register 81 takes the new address 254.
    const Bytes reply = Handle(WriteOne(81, 254));
    ASSERT_EQ(reply.size(), 6u);
    // The acknowledgement still carries the old address OWN; afterwards only 254 is answered.
    EXPECT_EQ(reply[0], OWN);
    EXPECT_TRUE(Handle(Read(0, 1, OWN)).empty());
    EXPECT_EQ(Handle(Read(0, 1, 254)).at(0), 254);
}

// The master reads the event log by naming the first record in 10009 and reading the window.
TEST_F(Protocol, EventLogIsReadThroughTheTransmitWindow) {
    LogInit();
    // Two records are appended, the parameter change first, and then written.
    LogAppend(CTL_LOG_PARAM_SET, 81, 7, 5, 0);
    LogAppend(CTL_LOG_INTER_EVENT, 3, 10, 2, 0);
    LogWrite();
    EXPECT_TRUE(Handle(WriteMany(10009, {1})).empty()) << "single write only";
    // A refused write leaves read_num at 0.
    EXPECT_EQ(GlobalVariable.Log.read_num, 0);

    const Bytes request = WriteOne(10009, 1);
    EXPECT_EQ(Handle(request), Echo(request));
    // A single write of record number 1 to 10009 fills the transmit window and sets read_num to
    // the count copied, here 2.
    EXPECT_EQ(GlobalVariable.Log.read_num, 2);
    // Records take eight words each, with their fields from offset 3, so the newest is in words
    // 3..7 and the older one in 11..15.
    const std::vector<uint16_t> v = Values(Handle(Read(10100, 80)));
    ASSERT_EQ(v.size(), 80u);
    EXPECT_EQ(std::vector<uint16_t>(v.begin() + 3, v.begin() + 8),
              (std::vector<uint16_t>{CTL_LOG_INTER_EVENT, 3, 10, 2, 0}))
        << "newest first";
    EXPECT_EQ(std::vector<uint16_t>(v.begin() + 11, v.begin() + 16),
              (std::vector<uint16_t>{CTL_LOG_PARAM_SET, 81, 7, 5, 0}));
    for (size_t i = 16; i < v.size(); ++i) EXPECT_EQ(v[i], 0);
    // 10009 can be written but not read, as in the frame table.
    EXPECT_TRUE(Handle(Read(10009, 1)).empty());
}

TEST_F(Protocol, RadioPowerOffFollowsTheWiredSetting) {
    // Code 0x68 with value 0 to register 0 sets the radio power-off flag while RS485Enable is 0.
    const Bytes request = WriteMany(0, {0}, 0x68);
    EXPECT_EQ(Handle(request), Echo(request));
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Power_Off_flag, 1);

    GlobalVariable.VarFlag.Lora_Power_Off_flag = 0;
    cfg().RS485Enable = 1;
    // With RS485Enable at 1 the same frame is still echoed, but the flag stays clear.
    EXPECT_EQ(Handle(request), Echo(request));
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Power_Off_flag, 0);

    cfg().RS485Enable = 0;
    // Value 1 is acknowledged with six bytes yet sets nothing.
    EXPECT_EQ(Handle(WriteMany(0, {1}, 0x68)).size(), 6u);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Power_Off_flag, 0);
}

TEST_F(Protocol, ProtectedCheckLooksAtTheEndsOnly) {
    // 53 and 54 lie inside 52..55, but neither end is protected, so the result is 0; 53..56 starts
    // on a protected register and gives 1.
    EXPECT_EQ(CheckWhetherWriteBatteryThreshold(52, 55), 0);
    EXPECT_EQ(CheckWhetherWriteBatteryThreshold(53, 56), 1);
    EXPECT_EQ(CheckWhetherWriteBatteryThreshold(420, 429), 1);
    EXPECT_EQ(CheckWhetherWriteBatteryThreshold(119, 119), 1);
}

// ---------------------------------------------------------------------------------------------
// Relay

Bytes RelayList(std::initializer_list<uint8_t> targets, int count = -1, uint8_t address = OWN) {
    // Address, code 0x70, four register bytes, a target count, then the targets, closed with a
    // CRC; a negative count means the number of targets, while any other count builds a frame
    // whose count and targets disagree.
    Bytes b{address, 0x70, 0, 0, 0, 10};
    b.push_back(static_cast<uint8_t>(count < 0 ? targets.size() : count));
    for (uint8_t t : targets) b.push_back(t);
    return WithCrc(b);
}

TEST_F(Protocol, RelayListIsStoredWithoutReply) {
    // A list is stored and not answered; relay_request_flag 1 marks it as pending.
    EXPECT_TRUE(Handle(RelayList({7, 9})).empty());
    EXPECT_EQ(relay_request_flag, 1);
    EXPECT_EQ(blind_postion_totals, 2);
    EXPECT_EQ(relay_send_PDUs, 2);
    EXPECT_EQ(blind_postion_ids[0], 7);
    EXPECT_EQ(blind_postion_ids[1], 9);
    // The four bytes after the code go into relay_start2stop_register, the last of them, 10, at
    // index 3.
    EXPECT_EQ(relay_start2stop_register[3], 10);
}

TEST_F(Protocol, RelayListLongerThanTheTargetTableIsRefused) {
    // Count byte 51 with 51 targets: more than the 50 the table holds, so nothing is stored.
    Bytes b{OWN, 0x70, 0, 0, 0, 10, 51};
    for (int i = 0; i < 51; ++i) b.push_back(static_cast<uint8_t>(i + 1));
    EXPECT_TRUE(Handle(WithCrc(b)).empty());
    EXPECT_EQ(relay_request_flag, 0);
    EXPECT_EQ(blind_postion_totals, 0);

    // b[6] is the count byte; setting it to 50 and dropping the last target gives a matching list,
    // which is accepted with 50 as its last target.
    b[6] = 50;
    b.pop_back();
    EXPECT_TRUE(Handle(WithCrc(b)).empty());
    EXPECT_EQ(blind_postion_totals, 50);
    EXPECT_EQ(blind_postion_ids[49], 50);
}

TEST_F(Protocol, RelayListShortOfItsTargetsIsRefused) {
    // A count of 20 with a single target would read past the frame, so nothing is stored.
    EXPECT_TRUE(Handle(RelayList({7}, 20)).empty());
    EXPECT_EQ(relay_request_flag, 0);
    EXPECT_EQ(blind_postion_totals, 0);
}

TEST_F(Protocol, FrameToSendOnIsReturnedForSending) {
    // 0xFF 0xFF in the register bytes marks a frame to send on; byte 4, here 8, is its length
    // field, and the bytes after it make up the frame.
    Bytes b{OWN, 0x70, 0xFF, 0xFF, 8, 9, 0x03, 0, 0, 0, 2};
    const Bytes reply = Handle(WithCrc(b));
    // The inner frame is returned for sending, relay_request_flag 2 marks this, and one PDU is
    // counted.
    EXPECT_EQ(reply, (Bytes{9, 0x03, 0, 0, 0, 2}));
    EXPECT_EQ(relay_request_flag, 2);
    EXPECT_EQ(relay_send_PDUs, 1);

    // Cleared so the checks below can see that the refused frames leave it at 0.
    relay_request_flag = 0;
    b[4] = 30;  // longer than the frame
    EXPECT_TRUE(Handle(WithCrc(b)).empty());
    b[4] = 1;  // shorter than nothing
    EXPECT_TRUE(Handle(WithCrc(b)).empty());
    EXPECT_EQ(relay_request_flag, 0);
    EXPECT_TRUE(Handle(WithCrc({0, 0x70, 0xFF, 0xFF, 8, 9, 0x03, 0, 0, 0, 2})).empty())
        << "a broadcast frame to send on sends nothing";
}

TEST_F(Protocol, AnswerOfThePolledControllerIsForwardedAs0x71) {
    blind_postion_ids[0] = 7;
    blind_postion_ids[1] = 9;
    blind_postion_totals = 2;
    relay_serial_no = 2;  // 9 was asked last
    // Targets 7 and 9 with serial number 2 make 9 the controller the relay waits on.
    relay_request_flag = 1;
    const Bytes answer = WithCrc({9, 0x03, 4, 0x11, 0x22, 0x33, 0x44});
    // The read answer from 9 comes back with 0x71 in place of 0x03 and the rest unchanged, and the
    // pending flag clears.
    EXPECT_EQ(Handle(answer), (Bytes{9, 0x71, 4, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(relay_request_flag, 0);

    relay_request_flag = 1;
    // Each of these leaves relay_request_flag at 1, so the relay keeps waiting for the right
    // answer.
    EXPECT_TRUE(Handle(WithCrc({7, 0x03, 2, 0x11, 0x22})).empty()) << "an earlier target";
    EXPECT_TRUE(Handle(WriteOne(82, 1, 0x06, 9)).empty()) << "not a read answer";
    EXPECT_TRUE(Handle(WithCrc({9, 0x03, 200, 0x11})).empty()) << "byte count past the frame";
    EXPECT_EQ(relay_request_flag, 1);
}

}  // namespace
