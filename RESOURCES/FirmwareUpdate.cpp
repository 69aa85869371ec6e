#include "FirmwareUpdate.h"

#include <cstring>

#include "GlobalDefine.h"
#include "MotDriver.h"
#include "ModbusFrameHAL.h"
#include "W25QXX.h"
#include "bsp_led.h"
#include "crc16.h"
#include "platform.h"
#include "platform_flash.h"

namespace {

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
constexpr bool INTERNAL_STAGING = true;
#else
constexpr bool INTERNAL_STAGING = false;
#endif
// Packets an image may have: what the application area takes, within the flag table. An image
// that could not be staged or installed whole is refused packet by packet (and its end frame
// with it), never accepted and cut short: the boot loader would refuse it after the restart and
// the master would have been told the transfer completed.
constexpr uint16_t MinPackets(uint32_t bytes) {
    return bytes / UPDATE_PACKET_SIZE < MAX_UPGRADE_PACKS_NUMBER
               ? static_cast<uint16_t>(bytes / UPDATE_PACKET_SIZE)
               : static_cast<uint16_t>(MAX_UPGRADE_PACKS_NUMBER);
}
constexpr uint16_t STAGING_PACKETS =
    MinPackets(INTERNAL_STAGING ? IAP_INTERNAL_MAX_BYTES : IAP_EXTERNAL_MAX_BYTES);
static_assert(STAGING_PACKETS <= MAX_UPGRADE_PACKS_NUMBER);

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
// Save passes (about 30 ms each) the erase waits for a reply still on its way out; a line that
// never reports the end of its transmission holds the update up for about a second at most.
constexpr uint32_t ERASE_WAIT_PASSES = 34;

uint16_t update_type;
uint16_t erase_next;      // next staging sector to erase (internal staging, one per pass)
bool half_mode;           // the transfer runs in half packets; flags count halves
uint16_t half_in_buffer;  // even half number held in UpdateBuffer[0..127], or NO_HALF
// An end frame accepted while a packet still waited in UpdateBuffer: PackNumber holds that
// packet's number until it is programmed, and takes the image's packet count (kept here) after.
bool count_deferred;
uint16_t deferred_count;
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
    // The type and the CRC are the least a start carries; the echo repeats bytes 2-5, which
    // in a start of six bytes are the type and the CRC.
    if (!variant::kStagesImages || n < 4 + CRC_BYTES) return 0;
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
    count_deferred = false;
    erase_next = IAP_INTERNAL_STAGING_FIRST_SECTOR;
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
    if (p >= STAGING_PACKETS) return 0;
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
    if (h >= MAX_UPGRADE_PACKS_NUMBER || h / 2 >= STAGING_PACKETS ||
        GlobalVariable.WriteFlag.UpdatePackWrite)
        return 0;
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
    if (update_type != SLAVE_FW_TYPE && (half_mode ? count / 2 : count) > STAGING_PACKETS) return 0;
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
        const uint16_t packets = half_mode ? static_cast<uint16_t>(count / 2) : count;
        // A packet taken in the same cycle may still wait to be programmed under the number
        // PackNumber holds: the count replaces it once that is done.
        count_deferred = GlobalVariable.WriteFlag.UpdatePackWrite != 0;
        if (count_deferred)
            deferred_count = packets;
        else
            Iap().PackNumber = packets;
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

void ReadStagedPacket(uint16_t packet, uint8_t* out) {
    if (INTERNAL_STAGING) {
        const volatile uint8_t* p =
            platform_flash_address(IAP_INTERNAL_STAGING_ADDR + UPDATE_PACKET_SIZE * packet);
        for (uint32_t i = 0; i < UPDATE_PACKET_SIZE; ++i) out[i] = p[i];
    } else {
        W25QXX_Read(out, IAP_COMBOXStartAddress + UPDATE_PACKET_SIZE * packet, UPDATE_PACKET_SIZE,
                    CS1_FLASH);
    }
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
    if (INTERNAL_STAGING)
        WriteNewSystemToFlashInt(program_copy, packet);
    else
        WriteNewSystemToFlashExt(program_copy, packet);
    ReadStagedPacket(packet, verify_buffer);
    if (std::memcmp(verify_buffer, program_copy, UPDATE_PACKET_SIZE) != 0) {
        MarkMissing(packet);
    } else if (packet < MAX_UPGRADE_PACKS_NUMBER) {
        pack_crc[packet] = CRC16_Byte(program_copy, UPDATE_PACKET_SIZE);
    }
    BEMF_DrivePaused();  // the motor drive's tick stood still meanwhile
    OS_EXIT_CRITICAL();
}

// Reads the whole staged image back against the packets as they were programmed. True when
// every packet matches; otherwise the bad ones are marked missing. *crc gets the image's
// CRC-32.
bool CheckStagedImage(uint16_t packets, uint32_t* crc) {
    bool ok = true;
    uint32_t c = 0;
    for (uint16_t p = 0; p < packets; ++p) {
        ReadStagedPacket(p, verify_buffer);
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
    if (count_deferred) {
        Iap().PackNumber = deferred_count;
        count_deferred = false;
    }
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
    if (INTERNAL_STAGING) {
        if (!WriteIAPFlagToFlashInt(packets, crc)) {
            // The flag did not take: nothing is handed over, the master has to start again.
            *status = STATE_IDLE;
            OS_EXIT_CRITICAL();
            return;
        }
    } else {
        uint8_t crc_bytes[4];
        for (int i = 0; i < 4; ++i) crc_bytes[i] = static_cast<uint8_t>(crc >> (8 * i));
        W25QXX_Erase_Sector(IAP_FLAG_SECTOR_ADDR / W25QXX_SECTOR_SIZE, CS1_FLASH);
        W25QXX_Write_NoCheck(crc_bytes, IAP_CRC_ADDR, sizeof crc_bytes, CS1_FLASH);
        WriteIAPFlagToFlashExt(static_cast<uint32_t>(packets) * UPDATE_PACKET_SIZE);
    }
    *status = STATE_IDLE;
    OS_EXIT_CRITICAL();
    platform_system_reset();
}

// One staging sector erased per save pass: each erase of a 128 KB sector holds interrupts off
// for about a second, and the watchdog's pulse must get through between them. True when the
// last one is done.
bool EraseStagingStep() {
    EraseNewSystemFlashInt(erase_next);
    if (erase_next >= IAP_INTERNAL_STAGING_LAST_SECTOR) return true;
    ++erase_next;
    return false;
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

// Internal-flash staging: the flash controller opened for one step, interrupts being off
// already.
namespace {
void OpenFlash() {
    platform_flash_unlock();
    platform_flash_data_cache_disable();
    platform_flash_clear_flags();
}
void CloseFlash() {
    platform_flash_data_cache_enable();
    platform_flash_lock();
}
bool ProgramHalfwordsInt(uint32_t address, const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        const uint16_t hw = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (platform_flash_program_halfword(address + i, hw) != PLATFORM_FLASH_COMPLETE)
            return false;
    }
    return true;
}
}  // namespace

void EraseNewSystemFlashInt(uint16_t sector) {
    if (sector < IAP_INTERNAL_STAGING_FIRST_SECTOR || sector > IAP_INTERNAL_STAGING_LAST_SECTOR)
        return;
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    OpenFlash();
    platform_flash_erase_sector(sector, PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6, &WATCHDOG_ERASE_PULSE);
    CloseFlash();
    OS_EXIT_CRITICAL();
}

void WriteNewSystemToFlashInt(const uint8_t* data, uint16_t pack_number) {
    if (pack_number >= STAGING_PACKETS) return;
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    OpenFlash();
    ProgramHalfwordsInt(IAP_INTERNAL_STAGING_ADDR + UPDATE_PACKET_SIZE * pack_number, data,
                        UPDATE_PACKET_SIZE);
    CloseFlash();
    OS_EXIT_CRITICAL();
}

bool WriteIAPFlagToFlashInt(uint16_t packets, uint32_t crc) {
    const uint32_t size =
        static_cast<uint32_t>(packets) * (UPDATE_PACKET_SIZE / 2) + IAP_INTERNAL_SIZE_OFFSET;
    const uint8_t rest[8] = {static_cast<uint8_t>(size),
                             static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 24),
                             0xFF,
                             0xFF,
                             0xFF,
                             0xFF};
    const uint8_t crc_bytes[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                  static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    const uint8_t marker[2] = {static_cast<uint8_t>(IAP_INTERNAL_FLAG_MARKER),
                               static_cast<uint8_t>(IAP_INTERNAL_FLAG_MARKER >> 8)};
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    OpenFlash();
    // The marker last: a record cut short is never taken for a flag.
    const bool ok = ProgramHalfwordsInt(IAP_INTERNAL_SIZE_ADDR, rest, 4) &&
                    ProgramHalfwordsInt(IAP_INTERNAL_CRC_ADDR, crc_bytes, 4) &&
                    ProgramHalfwordsInt(IAP_INTERNAL_FLAG_ADDR, marker, 2);
    CloseFlash();
    OS_EXIT_CRITICAL();
    return ok && platform_flash_read_halfword(IAP_INTERNAL_FLAG_ADDR) == IAP_INTERNAL_FLAG_MARKER &&
           platform_flash_read_halfword(IAP_INTERNAL_SIZE_ADDR) == static_cast<uint16_t>(size) &&
           platform_flash_read_halfword(IAP_INTERNAL_SIZE_ADDR + 2) ==
               static_cast<uint16_t>(size >> 16);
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
            // The erase holds interrupts off for seconds (minutes for the external chip). The
            // start's echo, or any other reply under way, leaves the board first: sent after the
            // erase it would come far too late for the master, and the RS-485 driver it holds
            // would block a shared bus meanwhile.
            if (ModbusSendsUnderWay() &&
                GlobalVariable.IAPUpdateSys.UpdateTimeOut++ < ERASE_WAIT_PASSES)
                return;
            OS_CPU_SR cpu_sr = 0;
            OS_ENTER_CRITICAL();
            // The work-mode task stops both axes for the update, but the first erase may come
            // before it has.
            BEMF_FloatForErase();
            bool erased = true;
            if (INTERNAL_STAGING)
                erased = EraseStagingStep();
            else
                EraseNewSystemFlashExt();
            // A start that arrived during the erase (the link task is held off) begins again.
            if (erased && *status == STATE_ERASE) {
                *status = STATE_RECEIVE;
                GlobalVariable.IAPUpdateSys.UpdateTimeOut = 0;
            }
            BEMF_DrivePaused();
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
    count_deferred = false;
    deferred_count = 0;
    erase_next = IAP_INTERNAL_STAGING_FIRST_SECTOR;
    std::memset(pack_crc, 0, sizeof pack_crc);
}
