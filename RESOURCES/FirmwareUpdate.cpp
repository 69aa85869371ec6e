#include "FirmwareUpdate.h"

#include <cstring>

#include "GlobalDefine.h"
#include "ModbusFrameHAL.h"
#include "W25QXX.h"
#include "crc16.h"
#include "platform.h"

namespace {

constexpr uint8_t STATE_IDLE = 0;
constexpr uint8_t STATE_ERASE = 1;
constexpr uint8_t STATE_RECEIVE = 2;
constexpr uint8_t STATE_FINISH = 3;
constexpr uint16_t CRC_BYTES = 2;
constexpr uint16_t REPLY_BUFFER = 300;
// Numbers a missing-list reply can carry: header 4 bytes, CRC 2 bytes.
constexpr uint16_t MISSING_MAX = (REPLY_BUFFER - 4 - CRC_BYTES) / 2;
constexpr uint16_t HALF_SIZE = UPDATE_PACKET_SIZE / 2;
constexpr uint16_t NO_HALF = 0xFFFF;

uint16_t update_type;
bool half_mode;           // the transfer runs in half packets; flags count halves
uint16_t half_in_buffer;  // even half number held in UpdateBuffer[0..127], or NO_HALF
// CRC-16 of every programmed packet: the staged image is read back against them before the
// flag is written.
uint16_t pack_crc[MAX_UPGRADE_PACKS_NUMBER];
uint8_t program_copy[UPDATE_PACKET_SIZE];
uint8_t verify_buffer[UPDATE_PACKET_SIZE];

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint16_t Echo(uint8_t own, uint8_t fc, const uint8_t* req, uint8_t* reply) {
    reply[0] = own;
    reply[1] = fc;
    std::memcpy(&reply[2], &req[2], 4);
    return 6;
}

IAPUpdateSysDef& Iap() {
    return GlobalVariable.IAPUpdateSys;
}
uint32_t& Status() {
    return GlobalVariable.WorkMode.SystemStatus;
}

// A packet found bad is asked for again: its flags (both halves in half mode) are cleared.
void MarkMissing(uint16_t packet) {
    if (half_mode) {
        const uint32_t h = 2u * packet;
        if (h + 1 < MAX_UPGRADE_PACKS_NUMBER) {
            Iap().PackNo[h] = 0;
            Iap().PackNo[h + 1] = 0;
        }
    } else if (packet < MAX_UPGRADE_PACKS_NUMBER) {
        Iap().PackNo[packet] = 0;
    }
}

uint16_t Start(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    // A board that cannot stage an image does not acknowledge a start: the master would
    // otherwise send its packets into the void and take the silence for a slow transfer.
    if (!variant::kStagesImages || n < 6 + CRC_BYTES) return 0;
    const uint16_t t = Be16(&req[2]);
    if (t != GlobalVariable.FixePara.DeviceType && t != SLAVE_FW_TYPE) return 0;
    update_type = t;
    if (t == SLAVE_FW_TYPE) SendToOrrery(req, n);
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    Status() = STATE_ERASE;
    Iap().UpdateTimeOut = 0;
    Iap().PackNumber = 0;
    std::memset(Iap().PackNo, 0, sizeof Iap().PackNo);
    GlobalVariable.WriteFlag.UpdatePackWrite = 0;
    half_mode = false;
    half_in_buffer = NO_HALF;
    OS_EXIT_CRITICAL();
    return Echo(own, FC_UPDATE_START, req, reply);
}

uint16_t Packet(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (n != 4 + UPDATE_PACKET_SIZE + CRC_BYTES || Status() != STATE_RECEIVE) return 0;
    const uint16_t p = Be16(&req[2]);
    if (p >= MAX_UPGRADE_PACKS_NUMBER) return 0;
    if (update_type == SLAVE_FW_TYPE) {
        Iap().UpdateTimeOut = 0;
        Iap().PackNo[p] = 1;
        Iap().PackNumber = p;
        SendToOrrery(req, n);
        return Echo(own, FC_UPDATE_PACKET, req, reply);
    }
    // One packet at a time: while the previous one waits to be programmed this one is refused
    // unanswered and unflagged, so the missing list asks for it again.
    if (GlobalVariable.WriteFlag.UpdatePackWrite) return 0;
    Iap().UpdateTimeOut = 0;
    Iap().PackNo[p] = 1;
    Iap().PackNumber = p;
    std::memcpy(Iap().UpdateBuffer, &req[4], UPDATE_PACKET_SIZE);
    GlobalVariable.WriteFlag.UpdatePackWrite = 1;
    return Echo(own, FC_UPDATE_PACKET, req, reply);
}

uint16_t HalfPacket(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (n != 4 + HALF_SIZE + CRC_BYTES || Status() != STATE_RECEIVE) return 0;
    if (update_type == SLAVE_FW_TYPE) return 0;  // the Orrery takes whole packets only
    const uint16_t h = Be16(&req[2]);
    if (h >= MAX_UPGRADE_PACKS_NUMBER || GlobalVariable.WriteFlag.UpdatePackWrite) return 0;
    half_mode = true;
    if (h % 2 == 1 && half_in_buffer != h - 1) {
        // The buffer does not hold this packet's first half (lost or overtaken): refused, and
        // the first half is asked for again so the packet is never built from foreign bytes.
        Iap().PackNo[h - 1] = 0;
        return 0;
    }
    Iap().UpdateTimeOut = 0;
    Iap().PackNo[h] = 1;
    Iap().PackNumber = static_cast<uint16_t>(h / 2);
    if (h % 2 == 0) {
        std::memcpy(Iap().UpdateBuffer, &req[4], HALF_SIZE);
        half_in_buffer = h;
    } else {
        std::memcpy(&Iap().UpdateBuffer[HALF_SIZE], &req[4], HALF_SIZE);
        half_in_buffer = NO_HALF;
        GlobalVariable.WriteFlag.UpdatePackWrite = 1;
    }
    return Echo(own, FC_UPDATE_HALF_PACKET, req, reply);
}

uint16_t End(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (n != 6 || Status() != STATE_RECEIVE) return 0;
    const uint16_t count = Be16(&req[2]);
    if (count > MAX_UPGRADE_PACKS_NUMBER) return 0;
    Iap().UpdateTimeOut = 0;
    uint32_t s = 0;
    for (uint16_t i = 0; i < count; ++i) s += Iap().PackNo[i];
    // An empty image, or half a packet at the end, is never complete.
    const bool complete = s == count && count != 0 && !(half_mode && count % 2 != 0);
    if (update_type == SLAVE_FW_TYPE) {
        SendToOrrery(req, n);
        if (complete) {
            Iap().PackNumber = count;
            Status() = STATE_IDLE;
        }
    } else if (complete) {
        // In half packets the count is of halves; the image is that many 128-byte halves.
        Iap().PackNumber = half_mode ? static_cast<uint16_t>(count / 2) : count;
        Status() = STATE_FINISH;
    }
    return Echo(own, FC_UPDATE_END, req, reply);
}

uint16_t Missing(uint8_t own, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (n != 6 || Status() != STATE_RECEIVE) return 0;
    const uint16_t count = Be16(&req[2]);
    if (count > MAX_UPGRADE_PACKS_NUMBER) return 0;
    Iap().UpdateTimeOut = 0;
    uint16_t k = 0;
    for (uint16_t p = 0; p < count && k < MISSING_MAX; ++p) {
        if (Iap().PackNo[p] != 0) continue;
        reply[4 + 2 * k] = static_cast<uint8_t>(p >> 8);
        reply[5 + 2 * k] = static_cast<uint8_t>(p);
        ++k;
    }
    reply[0] = own;
    reply[1] = FC_UPDATE_MISSING;
    reply[2] = static_cast<uint8_t>(k >> 8);
    reply[3] = static_cast<uint8_t>(k);
    return static_cast<uint16_t>(4 + 2 * k);
}

// Programs the packet waiting in UpdateBuffer, if any, and reads it back: a packet that does
// not read back as sent is marked missing.
void ProgramWaitingPacket() {
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    if (!GlobalVariable.WriteFlag.UpdatePackWrite) {
        OS_EXIT_CRITICAL();
        return;
    }
    GlobalVariable.WriteFlag.UpdatePackWrite = 0;
    const uint16_t packet = Iap().PackNumber;
    std::memcpy(program_copy, Iap().UpdateBuffer, UPDATE_PACKET_SIZE);
    WriteNewSystemToFlashExt(program_copy, packet);
    W25QXX_Read(verify_buffer, IAP_COMBOXStartAddress + UPDATE_PACKET_SIZE * packet,
                UPDATE_PACKET_SIZE, CS1_FLASH);
    if (std::memcmp(verify_buffer, program_copy, UPDATE_PACKET_SIZE) != 0) {
        MarkMissing(packet);
    } else if (packet < MAX_UPGRADE_PACKS_NUMBER) {
        pack_crc[packet] = CRC16_Byte(program_copy, UPDATE_PACKET_SIZE);
    }
    OS_EXIT_CRITICAL();
}

// Reads the whole staged image back against the packets as they were programmed. True when
// every packet matches; otherwise the bad ones are marked missing. *crc gets the image's
// CRC-32.
bool CheckStagedImage(uint16_t packets, uint32_t* crc) {
    bool ok = true;
    uint32_t c = 0;
    for (uint16_t p = 0; p < packets; ++p) {
        W25QXX_Read(verify_buffer, IAP_COMBOXStartAddress + UPDATE_PACKET_SIZE * p,
                    UPDATE_PACKET_SIZE, CS1_FLASH);
        if (CRC16_Byte(verify_buffer, UPDATE_PACKET_SIZE) != pack_crc[p]) {
            MarkMissing(p);
            ok = false;
        }
        c = UpdateCrc32(c, verify_buffer, UPDATE_PACKET_SIZE);
    }
    *crc = c;
    return ok;
}

void Finish(uint32_t* status) {
    ProgramWaitingPacket();  // a last packet whose end frame overtook its programming
    const uint16_t packets = Iap().PackNumber;
    uint32_t crc = 0;
    const bool ok = CheckStagedImage(packets, &crc);
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    if (*status != STATE_FINISH) {  // a new start arrived meanwhile
        OS_EXIT_CRITICAL();
        return;
    }
    if (!ok) {
        // Not handed over: the transfer stays open for the packets found bad.
        *status = STATE_RECEIVE;
        OS_EXIT_CRITICAL();
        return;
    }
    uint8_t crc_bytes[4];
    for (int i = 0; i < 4; ++i) crc_bytes[i] = static_cast<uint8_t>(crc >> (8 * i));
    W25QXX_Erase_Sector(IAP_FLAG_SECTOR_ADDR / W25QXX_SECTOR_SIZE, CS1_FLASH);
    W25QXX_Write_NoCheck(crc_bytes, IAP_CRC_ADDR, sizeof crc_bytes, CS1_FLASH);
    WriteIAPFlagToFlashExt(static_cast<uint32_t>(packets) * UPDATE_PACKET_SIZE);
    *status = STATE_IDLE;
    OS_EXIT_CRITICAL();
    platform_system_reset();
}

}  // namespace

uint16_t UpdateFrame(uint8_t own_address, const uint8_t* req, uint16_t n, uint8_t* reply) {
    if (req == nullptr || reply == nullptr || n < 4) return 0;
    switch (req[1]) {
        case FC_UPDATE_START:
            return Start(own_address, req, n, reply);
        case FC_UPDATE_PACKET:
            return Packet(own_address, req, n, reply);
        case FC_UPDATE_HALF_PACKET:
            return HalfPacket(own_address, req, n, reply);
        case FC_UPDATE_END:
            return End(own_address, req, n, reply);
        case FC_UPDATE_MISSING:
            return Missing(own_address, req, n, reply);
        default:
            return 0;
    }
}

void EraseNewSystemFlashExt(void) {
    W25QXX_Erase_Chip(CS1_FLASH);
}

void WriteNewSystemToFlashExt(const uint8_t* data, uint16_t pack_number) {
    W25QXX_Write(data, IAP_COMBOXStartAddress + UPDATE_PACKET_SIZE * pack_number,
                 UPDATE_PACKET_SIZE, CS1_FLASH);
}

void WriteIAPFlagToFlashExt(uint32_t total_bytes) {
    // The sector is erased by W25QXX_Write when it holds anything under the record; the CRC
    // programmed just before in the same sector is kept by its read-modify-write.
    const uint8_t record[6] = {0xAA,
                               0xBB,
                               static_cast<uint8_t>(total_bytes),
                               static_cast<uint8_t>(total_bytes >> 8),
                               static_cast<uint8_t>(total_bytes >> 16),
                               static_cast<uint8_t>(total_bytes >> 24)};
    W25QXX_Write(record, IAP_FLAG_ADDR, sizeof record, CS1_FLASH);
}

void SystemUpdate(uint32_t* status) {
#if ALGORITHMS == TUBE_SENSOR
    // This build stages no image: a transfer is not taken up.
    *status = STATE_IDLE;
    return;
#endif
    switch (*status) {
        case STATE_IDLE:
            return;
        case STATE_ERASE: {
            OS_CPU_SR cpu_sr = 0;
            OS_ENTER_CRITICAL();
            EraseNewSystemFlashExt();
            // A start that arrived during the erase (the link task is held off) begins again.
            if (*status == STATE_ERASE) *status = STATE_RECEIVE;
            OS_EXIT_CRITICAL();
            return;
        }
        case STATE_RECEIVE:
            ProgramWaitingPacket();
            if (++GlobalVariable.IAPUpdateSys.UpdateTimeOut > UPDATE_TIMEOUT_PASSES)
                *status = STATE_IDLE;
            return;
        case STATE_FINISH:
            Finish(status);
            return;
        default:
            *status = STATE_IDLE;
            return;
    }
}

uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, uint32_t n) {
    crc = ~crc;
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void UpdateReset(void) {
    update_type = 0;
    half_mode = false;
    half_in_buffer = NO_HALF;
    std::memset(pack_crc, 0, sizeof pack_crc);
}
