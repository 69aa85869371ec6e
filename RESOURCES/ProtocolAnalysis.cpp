// Frame handler of the field register protocol.
//
// Every request is checked against the frame it came in before anything is read or changed: a
// request that asks for more registers than one reply can carry, or for more values than its
// frame holds, is refused whole (no reply, nothing written), so a hostile or garbled frame can
// neither run off the end of the receive buffer nor overflow the reply buffer.
#include "ProtocolAnalysis.h"

#include <cstring>

#include "FirmwareUpdate.h"
#include "GlobalDefine.h"
#include "ProtocolVariant.h"
#include "Relay.h"
#include "VelaProtocol.h"
#include "crc16.h"
#include "log.h"
#include "log_new.h"

RegisterHandler* Velap;
RegisterHandler* VelaLp;
RegisterHandler* VelaQp;
RegisterHandler* HWp;

namespace {

// Requests sent to this address are carried out like addressed ones, but ProtocolAnalysis drops
// their reply.
constexpr uint8_t BROADCAST_ADDRESS = 0;
constexpr uint16_t CRC_BYTES = 2;
constexpr uint16_t MIN_FRAME = 4;  // address, function code, CRC

constexpr uint8_t FC_READ = 0x03;
constexpr uint8_t FC_WRITE_ONE = 0x06;
constexpr uint8_t FC_WRITE_MANY = 0x10;
constexpr uint8_t FC_PRIVILEGED_WRITE_ONE = 0xA0;
constexpr uint8_t FC_PRIVILEGED_WRITE_MANY = 0xA1;
constexpr uint8_t FC_SCATTERED_READ = 0xA3;
constexpr uint8_t FC_RADIO_POWER_OFF = 0x68;
constexpr uint8_t FC_RELAY = 0x70;
constexpr uint8_t FC_RELAYED_ANSWER = 0x71;

constexpr uint16_t MAIN_TABLE_END = VELA_REGISTER_COUNT - 1;  // 499
constexpr uint16_t L_READ_END = 10005;
constexpr uint16_t L_WRITE_END = 10009;
constexpr uint16_t LOG_TX_START = 10100;
constexpr uint16_t LOG_TX_END = 10189;
// Only the first 80 of the 90 registers from LOG_TX_START come from LogInfo.TxBuffer; register
// 10185, for example, gives k = 85 and reads 0.
constexpr uint16_t LOG_TX_WORDS = 80;
constexpr uint16_t OPERATION_START = 10300;
constexpr uint16_t OPERATION_END = 10389;
// Ten records of nine words give 90 words, which match the 90 registers 10300..10389 of the
// operation window.
constexpr uint16_t OPERATION_RECORDS = 10;
constexpr uint16_t OPERATION_WORDS_PER_RECORD = 9;
// Number of slots in LogOperation.Data. Once Sum passes it, the table is read as a ring that
// starts at LogOperation.Index.
constexpr uint16_t OPERATION_TABLE_SIZE = 100;
constexpr uint16_t WAVE_START = 11000;
constexpr uint16_t WAVE_END = 19191;
constexpr uint16_t HW_START = 40000;
constexpr uint16_t HW_END = 40025;

// Linear search of the build's protected list, which has 14 or 21 entries depending on the
// variant.
bool IsProtected(uint16_t reg) {
    for (uint16_t p : variant::kProtectedRegisters) {
        if (p == reg) return true;
    }
    return false;
}

// Big-endian: the bytes 0x27 0x10 give 10000.
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The frame body (without CRC) holds at least `bytes` bytes.
bool Holds(uint16_t n, uint32_t bytes) {
    // Holds(n, 6), for example, needs n >= 8: six body bytes plus the two CRC bytes. The sum is
    // formed in 32 bits, so a large byte count cannot wrap.
    return bytes + CRC_BYTES <= n;
}

// The value is preset to 0, so a missing table or an empty slot reads as 0. The index is not
// checked against the table here; callers bound it by the register ranges they test first.
uint16_t ReadRegisterOf(RegisterHandler* table, uint16_t index) {
    unsigned short value = 0;
    if (table != nullptr && table[index] != nullptr) table[index](0, &value);
    return value;
}

// A missing table or an empty slot drops the write silently, and the callers still acknowledge it.
void WriteRegisterOf(RegisterHandler* table, uint16_t index, uint16_t v) {
    unsigned short value = v;
    if (table != nullptr && table[index] != nullptr) table[index](1, &value);
}

// The echo: own address, the function code and request bytes 2 to 5.
uint16_t Echo(uint8_t own, const uint8_t* req, uint8_t* reply) {
    reply[0] = own;
    reply[1] = req[1];
    std::memcpy(&reply[2], &req[2], 4);
    return 6;
}

// Ten records of the legacy operation table, each preceded by its number, starting with the
// record the master asked for. Records outside the stored range are all zeros.
void BuildOperationWindow(uint16_t* words) {
    const LogDef& log = GlobalVariable.Log;
    const uint16_t ask = log.Ask_OperationNo;
    const uint16_t sum = log.LogOperation.Sum;
    // Zeroing first means that a refused ask, or a number past the stored records, leaves its nine
    // words at 0.
    std::memset(words, 0, sizeof(uint16_t) * OPERATION_RECORDS * OPERATION_WORDS_PER_RECORD);
    // With Sum 40, ask 41 returns all zeros. With Sum 150 (ring full), any ask up to 100 is
    // served.
    if (ask > OPERATION_TABLE_SIZE || (sum <= OPERATION_TABLE_SIZE && ask > sum)) return;
    const uint16_t stored = sum < OPERATION_TABLE_SIZE ? sum : OPERATION_TABLE_SIZE;
    for (uint16_t m = 0; m < OPERATION_RECORDS; ++m) {
        const uint16_t number = static_cast<uint16_t>(ask + m);
        // Records are numbered from 1, so ask 0 leaves the first record blank and fills the next
        // nine with records 1..9.
        if (number < 1 || number > stored) continue;
        // With Sum 150 and Index 50, number 1 maps to slot 50 and number 60 maps to (50 + 59) %
        // 100 = 9.
        const uint16_t slot = sum <= OPERATION_TABLE_SIZE
                                  ? static_cast<uint16_t>(number - 1)
                                  : static_cast<uint16_t>((log.LogOperation.Index + number - 1u) %
                                                          OPERATION_TABLE_SIZE);
        const LogOperationDataDef& r = log.LogOperation.Data[slot];
        uint16_t* w = &words[m * OPERATION_WORDS_PER_RECORD];
        w[0] = number;
        w[1] = r.Year;
        w[2] = r.MD;
        w[3] = r.HM;
        w[4] = r.Type;
        w[5] = r.Data1;
        w[6] = r.Data2;
        w[7] = r.Data3;
        w[8] = r.Data4;
    }
}

// Function 0x03 from the master (not a relayed answer).
uint16_t ReadRegisters(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    // Address, code, start and count must come before the CRC, so n >= 8.
    if (!Holds(n, 6)) return 0;
    const uint16_t start = Be16(&req[2]);
    uint16_t count = Be16(&req[4]);
    // A range that runs past the last register number never fits a window.
    if (count > 0 && static_cast<uint32_t>(start) + count - 1 > 0xFFFFu) return 0;
    uint16_t stop = static_cast<uint16_t>(start + count - 1);
    // A read that starts in the area 10000..10389 and reaches past its end is cut back to end at
    // 10389: start 10300 with count 100 becomes count 90.
    if (start >= 10000 && start <= OPERATION_END && stop >= OPERATION_END) {
        stop = OPERATION_END;
        count = static_cast<uint16_t>(OPERATION_END + 1 - start);
    }
    // This test comes after the cut, so the clamped count is the one limited. 127 registers make
    // 254 value bytes plus 3 header bytes, which fits the 300-byte reply buffer.
    if (count > PROTOCOL_MAX_READ_REGISTERS) return 0;

    uint8_t* values = &reply[3];
    // Each branch needs start and stop in the same block. A range that spans two blocks or touches
    // a gap gets no reply, and no header is written.
    if (start <= MAIN_TABLE_END && stop <= MAIN_TABLE_END) {
        for (uint16_t i = 0; i < count; ++i) {
            PutBe16(&values[2 * i], ReadRegisterOf(Velap, static_cast<uint16_t>(start + i)));
        }
    } else if (start >= VELA_L_REGISTER_BASE && stop <= L_READ_END) {
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t index = static_cast<uint16_t>(start + i - VELA_L_REGISTER_BASE);
            PutBe16(&values[2 * i], ReadRegisterOf(VelaLp, index));
        }
    } else if (start >= LOG_TX_START && stop <= LOG_TX_END) {
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t k = static_cast<uint16_t>(start + i - LOG_TX_START);
            PutBe16(&values[2 * i], k < LOG_TX_WORDS ? LogInfo.TxBuffer[k] : 0);
        }
    } else if (start >= OPERATION_START && stop <= OPERATION_END) {
        // The 90 words are built fresh on every read from the current log state.
        uint16_t words[OPERATION_RECORDS * OPERATION_WORDS_PER_RECORD];
        BuildOperationWindow(words);
        for (uint16_t i = 0; i < count; ++i) PutBe16(&values[2 * i], words[i]);
    } else if (start >= WAVE_START && stop <= WAVE_END) {
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t k = static_cast<uint16_t>(start + i - WAVE_START);
            PutBe16(&values[2 * i], GlobalVariable.Log.LogWave.wave[k]);
        }
    } else if (start >= HW_START && stop <= HW_END) {
        // No hardware registers are fitted: the block reads as zeros.
        for (uint16_t i = 0; i < count; ++i) {
            PutBe16(&values[2 * i],
                    ReadRegisterOf(HWp, static_cast<uint16_t>(start + i - HW_START)));
        }
    } else {
        return 0;
    }
    // The reply is the address, 0x03, the byte count, then count big-endian values; count 2 gives
    // 7 bytes.
    reply[0] = own;
    reply[1] = FC_READ;
    reply[2] = static_cast<uint8_t>(2 * count);
    return static_cast<uint16_t>(2 * count + 3);
}

// The polled controller's answer to a relayed read goes back to the master as function 0x71.
uint16_t RelayedAnswer(const uint8_t* req, uint16_t n, uint8_t* reply) {
    // First address, code and byte count must be present. Then the count c declared in byte 2 must
    // fit, so a short frame cannot drive the copy past the received bytes.
    if (!Holds(n, 3)) return 0;
    const uint16_t c = req[2];
    if (!Holds(n, 3u + c)) return 0;
    // The reply keeps the polled controller's address, so the master sees which target answered.
    reply[0] = req[0];
    reply[1] = FC_RELAYED_ANSWER;
    reply[2] = req[2];
    std::memcpy(&reply[3], &req[3], c);
    // Clears relay_request_flag, which RelayCommand set when the relay began.
    relay_request_flag = 0;
    return static_cast<uint16_t>(c + 3);
}

uint16_t WriteOne(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (!Holds(n, 6)) return 0;
    const uint16_t reg = Be16(&req[2]);
    const uint16_t v = Be16(&req[4]);
    // Protected registers are refused here in every range; only code 0xA0 writes them.
    if (IsProtected(reg)) return 0;
    // Registers 0..499 go to the main table, 10000..10009 to the L table (reads stop at 10005) and
    // 40000..40025 to the hardware table. Any other register gets no reply.
    if (reg <= MAIN_TABLE_END) {
        WriteRegisterOf(Velap, reg, v);
    } else if (reg >= VELA_L_REGISTER_BASE && reg <= L_WRITE_END) {
        WriteRegisterOf(VelaLp, static_cast<uint16_t>(reg - VELA_L_REGISTER_BASE), v);
    } else if (reg >= HW_START && reg <= HW_END) {
        WriteRegisterOf(HWp, static_cast<uint16_t>(reg - HW_START), v);
    } else {
        return 0;
    }
    const uint16_t length = Echo(own, req, reply);
    // The network key goes to the radio module only; the echo does not carry it back.
    if (reg == REG_YBT_KEY_H || reg == REG_YBT_KEY_L) PutBe16(&reply[4], 0);
    return length;
}

// Functions 0x10 and 0xA1: count values from offset 7. `privileged` reverses the protection
// test and writes protected registers inside the range too.
uint16_t WriteMany(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply, bool privileged) {
    // The frame needs at least address, code, start, count, byte 6 and the CRC pair.
    if (n <= 8) return 0;
    const uint16_t start = Be16(&req[2]);
    const uint16_t count = Be16(&req[4]);
    const uint16_t stop = static_cast<uint16_t>(start + count - 1);
    if (count > 0 && static_cast<uint32_t>(start) + count - 1 > 0xFFFFu) return 0;
    // Every value the count asks for must be in the frame.
    if (!Holds(n, 7u + 2u * count)) return 0;
    // Only the two ends of the range are tested. The normal code is refused when either end is
    // protected, and the privileged code is refused unless one end is.
    const bool touches_protected = CheckWhetherWriteBatteryThreshold(start, stop) != 0;
    if (touches_protected != privileged) return 0;
    if (start <= MAIN_TABLE_END && stop <= MAIN_TABLE_END) {
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t reg = static_cast<uint16_t>(start + i);
            // A protected register strictly inside a normal write range is skipped and the rest
            // are written; the echo does not show the skip.
            if (!privileged && IsProtected(reg)) continue;
            WriteRegisterOf(Velap, reg, Be16(&req[7 + 2 * i]));
        }
    } else if (!privileged && start >= HW_START && stop <= HW_END) {
        for (uint16_t i = 0; i < count; ++i) {
            WriteRegisterOf(HWp, static_cast<uint16_t>(start + i - HW_START),
                            Be16(&req[7 + 2 * i]));
        }
    } else {
        return 0;
    }
    return Echo(own, req, reply);
}

uint16_t PrivilegedWriteOne(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (!Holds(n, 6)) return 0;
    const uint16_t reg = Be16(&req[2]);
    // Code 0xA0 takes only protected registers, and only those in the main table.
    if (!IsProtected(reg) || reg > MAIN_TABLE_END) return 0;
    WriteRegisterOf(Velap, reg, Be16(&req[4]));
    return Echo(own, req, reply);
}

uint16_t ScatteredRead(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (!Holds(n, 4)) return 0;
    // Layout: address, code, count at bytes 2-3, then count register numbers, then a CRC right
    // after them.
    const uint16_t count = Be16(&req[2]);
    // 127 values give a 257-byte reply, inside the 300-byte buffer.
    if (count > PROTOCOL_MAX_READ_REGISTERS || !Holds(n, 4u + 2u * count)) return 0;
    // The CRC is checked again at the offset the count implies, so a count that disagrees with the
    // frame's real layout fails even after the port's CRC check passed.
    if (Check_A3_Cmd_RegLength_OK(req, count) == 0) return 0;
    // Every number is checked before any handler runs, so a single bad number leaves nothing read.
    for (uint16_t j = 0; j < count; ++j) {
        if (Be16(&req[4 + 2 * j]) > MAIN_TABLE_END) return 0;
    }
    for (uint16_t j = 0; j < count; ++j) {
        PutBe16(&reply[3 + 2 * j], ReadRegisterOf(Velap, Be16(&req[4 + 2 * j])));
    }
    reply[0] = own;
    reply[1] = FC_SCATTERED_READ;
    reply[2] = static_cast<uint8_t>(2 * count);
    return static_cast<uint16_t>(2 * count + 3);
}

uint16_t RadioPowerOff(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    // Holds(n, 9) needs n >= 11: the write-many layout with one value at bytes 7-8.
    if (n <= 8 || !Holds(n, 9)) return 0;
    // Only start register 0 with count 1 is accepted.
    if (Be16(&req[2]) != 0 || Be16(&req[4]) != 1) return 0;
    // Value 0 sets the power-off flag only while RS485Enable is not 1. The frame is acknowledged
    // in both cases.
    if (Be16(&req[7]) == 0 && GlobalVariable.ConfigPara.RS485Enable != 1) {
        GlobalVariable.VarFlag.Lora_Power_Off_flag = 1;
    }
    return Echo(own, req, reply);
}

// Function 0x70: a list of controllers to poll, or a frame to send on once.
uint16_t RelayCommand(const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (!Holds(n, 5)) return 0;
    // Start bytes 0xFF 0xFF select the send-on form. The bytes from byte 5 on become the reply,
    // which RelayCollect then transmits on the LoRa port.
    if (req[2] == 0xFF && req[3] == 0xFF) {
        const uint16_t length = req[4];
        // A length below 2 would make length - 2 wrap. Length 8, for example, needs bytes 5..10 in
        // the frame and yields a 6-byte reply.
        if (length < 2 || !Holds(n, 5u + (length - 2u))) return 0;
        relay_send_PDUs = 1;
        relay_request_flag = 2;
        std::memcpy(reply, &req[5], length - 2u);
        return static_cast<uint16_t>(length - 2);
    }
    if (!Holds(n, 7)) return 0;
    const uint8_t targets = req[6];
    if (targets > RELAY_MAX_TARGETS || !Holds(n, 7u + targets)) return 0;
    // Bytes 2-5 (start and count) are stored as received and copied into each 0x03 request that
    // RelayCollect sends to a target.
    std::memcpy(relay_start2stop_register, &req[2], 4);
    blind_postion_totals = targets;
    std::memcpy(blind_postion_ids, &req[7], targets);
    relay_send_PDUs = targets;
    relay_request_flag = 1;
    // The polling form sends no reply of its own; the targets' answers come back through
    // RelayedAnswer.
    return 0;
}

// The controller last asked by the relay, or -1 while no relay is under way.
int RelayTarget() {
    // RelayCollect increments relay_serial_no after each request, so serial_no - 1 indexes the
    // target asked last, and 0 means none has been asked yet.
    if (relay_serial_no < 1 || relay_serial_no > RELAY_MAX_TARGETS) return -1;
    return blind_postion_ids[relay_serial_no - 1];
}

}  // namespace

void ProtocolInit(void) {
    VelaProtocolInit();
    Velap = GetVelaProtocl();
    VelaQProtocolInit();
    VelaQp = GetVelaQProtocl();
    VelaLProtocolInit();
    VelaLp = GetVelaLProtocl();
}

uint8_t CheckWhetherWriteBatteryThreshold(uint16_t start_register, uint16_t stop_register) {
    // For the range 50..55, only 50 and 55 are tested; neither is protected, so the result is 0
    // even though 53 and 54 lie inside.
    return (IsProtected(start_register) || IsProtected(stop_register)) ? 1 : 0;
}

uint8_t Check_A3_Cmd_RegLength_OK(const uint8_t* read_buffer, uint16_t RegisterNum) {
    if (RegisterNum == 0) return 0;
    const uint32_t body = 4u + 2u * RegisterNum;
    // Keeps the CRC bytes inside the receive buffer, which allows RegisterNum up to 147.
    if (body + CRC_BYTES > PROTOCOL_BUFFER_SIZE) return 0;
    const uint16_t crc = CRC16_Byte(read_buffer, static_cast<uint16_t>(body));
    // The CRC is stored low byte first. With count 3 the body is 10 bytes, and the CRC sits at
    // bytes 10 and 11.
    return (read_buffer[body] == (crc & 0xFFu) && read_buffer[body + 1] == (crc >> 8)) ? 1 : 0;
}

uint16_t ProtocolAnalysis(const uint8_t* read_buffer, uint8_t* send_buffer,
                          uint16_t read_num_of_bytes) {
    const uint16_t n = read_num_of_bytes;
    if (read_buffer == nullptr || send_buffer == nullptr) return 0;
    // Under four bytes there is no room for address, code and CRC; over 300 bytes would not fit
    // the buffers.
    if (n < MIN_FRAME || n > PROTOCOL_BUFFER_SIZE) return 0;

    const uint8_t a = read_buffer[0];
    const uint8_t fc = read_buffer[1];
    // Taken before any handler runs: the acknowledgement of an address change still carries the
    // address the request was sent to.
    const uint8_t own = static_cast<uint8_t>(GlobalVariable.ConfigPara.ComID & 0xFFu);
    const int relay_target = RelayTarget();
    // A 0x03 frame from the target asked last is treated as its answer and forwarded, even though
    // it is not addressed to this controller.
    const bool relay_answer = relay_target >= 0 && a == relay_target && fc == FC_READ;
    if (!relay_answer && a != own && a != BROADCAST_ADDRESS) return 0;

    uint16_t length = 0;
    switch (fc) {
        case FC_READ:
            length = relay_answer ? RelayedAnswer(read_buffer, n, send_buffer)
                                  : ReadRegisters(own, read_buffer, n, send_buffer);
            break;
        case FC_WRITE_ONE:
            length = WriteOne(own, read_buffer, n, send_buffer);
            break;
        case FC_WRITE_MANY:
            length = WriteMany(own, read_buffer, n, send_buffer, false);
            break;
        case FC_PRIVILEGED_WRITE_ONE:
            length = PrivilegedWriteOne(own, read_buffer, n, send_buffer);
            break;
        case FC_PRIVILEGED_WRITE_MANY:
            length = WriteMany(own, read_buffer, n, send_buffer, true);
            break;
        case FC_SCATTERED_READ:
            length = ScatteredRead(own, read_buffer, n, send_buffer);
            break;
        case FC_RADIO_POWER_OFF:
            length = RadioPowerOff(own, read_buffer, n, send_buffer);
            break;
        case FC_RELAY:
            length = RelayCommand(read_buffer, n, send_buffer);
            break;
        // Half packets are handled only where the build enables them; in other builds this code
        // gets no reply.
        case FC_UPDATE_HALF_PACKET:
            if (!variant::kHalfPackets) return 0;
            length = UpdateFrame(own, read_buffer, n, send_buffer);
            break;
        case FC_UPDATE_START:
        case FC_UPDATE_PACKET:
        case FC_UPDATE_END:
        case FC_UPDATE_MISSING:
            length = UpdateFrame(own, read_buffer, n, send_buffer);
            break;
        default:
            return 0;
    }
    // Broadcast requests have been carried out by this point; only their reply is suppressed.
    if (a == BROADCAST_ADDRESS) return 0;
    return length;
}
