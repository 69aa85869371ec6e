/*
 * Drives the SPI flash with command sequences, each framed by W25QXX_CS low then high, with every
 * byte passing through SPI3_ReadWriteByte. W25QXX_Write splits a write at sector boundaries and
 * reads each sector into the shared W25QXX_BUFFER. It erases and reprograms the whole sector only
 * when the target bytes are not all 0xFF. W25QXX_Write_NoCheck further splits at 256-byte page
 * boundaries. Every program and erase ends by polling the status register while toggling the
 * watchdog pin. W25QXX_BUFFER is one static buffer, so two writes must not run at once.
 */
#include "W25QXX.h"

#include "platform.h"
#include "platform_drive.h"

uint8_t W25QXX_BUFFER[W25QXX_SECTOR_SIZE];
uint32_t W25QXX_TYPE;

namespace {

constexpr uint32_t SPI3_PERIPHERAL_CLOCK_HZ = 42000000;
constexpr uint8_t STATUS_BUSY = 0x01;
// The external watchdog's pulse line: a long wait for the chip keeps it moving.
constexpr GpioPort WATCHDOG_PORT = GPIO_G;
constexpr uint8_t WATCHDOG_PIN = 7;
// Counted in busy polls: the pin goes low at every 200th poll and high at every 300th; at poll 600
// both fire, low then high.
constexpr uint32_t WATCHDOG_LOW_EVERY = 200;
constexpr uint32_t WATCHDOG_HIGH_EVERY = 300;
// Longer than the chip's longest operation (a chip erase, at most 400 s) at about 3 us a poll.
constexpr uint32_t BUSY_POLL_LIMIT = 200000000;

void WatchdogPin(bool high) {
    platform_gpio_write(WATCHDOG_PORT, WATCHDOG_PIN, high);
}

// Sends the most significant byte first, as the 4-byte-address commands expect: 0x01020304 goes
// out as 01, 02, 03, 04.
void SendAddress(uint32_t address) {
    SPI3_ReadWriteByte(static_cast<uint8_t>(address >> 24));
    SPI3_ReadWriteByte(static_cast<uint8_t>(address >> 16));
    SPI3_ReadWriteByte(static_cast<uint8_t>(address >> 8));
    SPI3_ReadWriteByte(static_cast<uint8_t>(address));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The port: mode 3, most significant bit first, software chip select.

void SPI3_Init(void) {
    platform_spi_init(SPI_3, 256, SPI3_PERIPHERAL_CLOCK_HZ);
    SPI3_ReadWriteByte(0xFF);
}

// Takes the control register's prescaler bits (BR[2:0] at bit 3): 16 selects division by 8.
void SPI3_SetSpeed(uint8_t SPI_BaudRatePrescaler) {
    const uint32_t br = (SPI_BaudRatePrescaler >> 3) & 0x7u;
    // The divider is 2 raised to BR + 1, from 2 (BR 0) to 256 (BR 7).
    platform_spi_set_prescaler(SPI_3, 2u << br);
}

uint8_t SPI3_ReadWriteByte(uint8_t TxData) {
    return platform_spi_exchange(SPI_3, TxData);
}

// ---------------------------------------------------------------------------------------------
// The chip

void W25QXX_CS(uint8_t n, bool high) {
    platform_gpio_write(GPIO_A, static_cast<uint8_t>(14 + n), high);
}

void W25QXX_Init(void) {
    platform_gpio_clock_enable(GPIO_A);
    // Chip select is driven high before the pin becomes an output, so the chip stays deselected
    // through set-up.
    platform_gpio_write(GPIO_A, 15, true);
    platform_gpio_config_output(GPIO_A, 15);
    SPI3_Init();
    SPI3_SetSpeed(16);
    W25QXX_TYPE = GD25B512_ReadID();
}

uint32_t GD25B512_ReadID(void) {
    W25QXX_CS(CS1_FLASH, false);
    SPI3_ReadWriteByte(W25X_JedecDeviceID);
    uint32_t id = 0;
    // The first byte received ends up in bits 31-24.
    for (int i = 0; i < 4; ++i) id = (id << 8) | SPI3_ReadWriteByte(0xFF);
    W25QXX_CS(CS1_FLASH, true);
    return id;
}

uint8_t W25QXX_ReadSR(uint8_t n) {
    W25QXX_CS(n, false);
    SPI3_ReadWriteByte(W25X_ReadStatusReg);
    const uint8_t sr = SPI3_ReadWriteByte(0xFF);
    W25QXX_CS(n, true);
    return sr;
}

void W25QXX_Wait_Busy(uint8_t n) {
    uint32_t polls = 0;
    for (;;) {
        const uint8_t sr = W25QXX_ReadSR(n);
        // All ones is the data line left high by no chip at all: waiting would never end, and
        // with interrupts off nothing else would run again.
        if (!(sr & STATUS_BUSY) || sr == 0xFF || polls >= BUSY_POLL_LIMIT) return;
        // Reaching BUSY_POLL_LIMIT returns just as a finished operation does; the caller cannot
        // tell the two apart.
        ++polls;
        if (polls % WATCHDOG_LOW_EVERY == 0) WatchdogPin(false);
        if (polls % WATCHDOG_HIGH_EVERY == 0) WatchdogPin(true);
    }
}

void W25QXX_Write_Enable(uint8_t n) {
    W25QXX_CS(n, false);
    SPI3_ReadWriteByte(W25X_WriteEnable);
    W25QXX_CS(n, true);
}

void W25QXX_Read(uint8_t* pBuffer, uint32_t ReadAddr, uint16_t NumByteToRead, uint8_t n) {
    W25QXX_CS(n, false);
    SPI3_ReadWriteByte(W25X_ReadData);
    SendAddress(ReadAddr);
    for (uint16_t i = 0; i < NumByteToRead; ++i) pBuffer[i] = SPI3_ReadWriteByte(0xFF);
    W25QXX_CS(n, true);
}

void W25QXX_Write_Page(const uint8_t* pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite,
                       uint8_t n) {
    // The chip accepts a page program only after a write enable, so one is sent for each page.
    W25QXX_Write_Enable(n);
    W25QXX_CS(n, false);
    SPI3_ReadWriteByte(W25X_PageProgram);
    SendAddress(WriteAddr);
    for (uint16_t i = 0; i < NumByteToWrite; ++i) SPI3_ReadWriteByte(pBuffer[i]);
    W25QXX_CS(n, true);
    W25QXX_Wait_Busy(n);
}

void W25QXX_Write_NoCheck(const uint8_t* pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite,
                          uint8_t n) {
    uint32_t remaining = NumByteToWrite;
    // Example: WriteAddr 496 gives a first chunk of 256 - 240 = 16 bytes up to the page boundary,
    // then whole pages and a tail; a zero count writes nothing.
    uint32_t chunk = W25QXX_PAGE_SIZE - WriteAddr % W25QXX_PAGE_SIZE;
    if (chunk > remaining) chunk = remaining;
    while (remaining != 0) {
        W25QXX_Write_Page(pBuffer, WriteAddr, static_cast<uint16_t>(chunk), n);
        pBuffer += chunk;
        WriteAddr += chunk;
        remaining -= chunk;
        chunk = remaining > W25QXX_PAGE_SIZE ? W25QXX_PAGE_SIZE : remaining;
    }
}

void W25QXX_Write(const uint8_t* pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite, uint8_t n) {
    uint32_t sector = WriteAddr / W25QXX_SECTOR_SIZE;
    uint32_t offset = WriteAddr % W25QXX_SECTOR_SIZE;
    uint32_t remaining = NumByteToWrite;
    uint32_t chunk = W25QXX_SECTOR_SIZE - offset;
    // Example: WriteAddr 5000 with 200 bytes gives sector 1, offset 904 and one chunk of 200
    // bytes.
    if (chunk > remaining) chunk = remaining;
    for (;;) {
        W25QXX_Read(W25QXX_BUFFER, sector * W25QXX_SECTOR_SIZE,
                    static_cast<uint16_t>(W25QXX_SECTOR_SIZE), n);
        // Only the bytes to be written are checked; the rest of the sector is kept either way,
        // either untouched or restored from the buffer.
        bool erased = true;
        for (uint32_t i = 0; i < chunk; ++i) {
            if (W25QXX_BUFFER[offset + i] != 0xFF) {
                erased = false;
                break;
            }
        }
        WatchdogPin(false);
        if (!erased) {
            W25QXX_Erase_Sector(sector, n);
            for (uint32_t i = 0; i < chunk; ++i) W25QXX_BUFFER[offset + i] = pBuffer[i];
            // After the erase, the whole sector is programmed back, with the old bytes around the
            // new ones.
            W25QXX_Write_NoCheck(W25QXX_BUFFER, sector * W25QXX_SECTOR_SIZE,
                                 static_cast<uint16_t>(W25QXX_SECTOR_SIZE), n);
        } else {
            W25QXX_Write_NoCheck(pBuffer, WriteAddr, static_cast<uint16_t>(chunk), n);
        }
        if (chunk == remaining) return;
        WatchdogPin(true);
        ++sector;
        offset = 0;
        pBuffer += chunk;
        WriteAddr += chunk;
        remaining -= chunk;
        chunk = remaining > W25QXX_SECTOR_SIZE ? W25QXX_SECTOR_SIZE : remaining;
    }
}

void W25QXX_Erase_Sector(uint32_t Dst_Addr, uint8_t n) {
    // Dst_Addr is a sector number: sector 2 erases from byte 8192.
    const uint32_t address = Dst_Addr * W25QXX_SECTOR_SIZE;
    W25QXX_Write_Enable(n);
    W25QXX_Wait_Busy(n);
    W25QXX_CS(n, false);
    SPI3_ReadWriteByte(W25X_SectorErase);
    SendAddress(address);
    W25QXX_CS(n, true);
    W25QXX_Wait_Busy(n);
}

void W25QXX_Erase_Chip(uint8_t n) {
    WatchdogPin(true);
    W25QXX_Write_Enable(n);
    W25QXX_Wait_Busy(n);
    W25QXX_CS(n, false);
    SPI3_ReadWriteByte(W25X_ChipErase);
    W25QXX_CS(n, true);
    W25QXX_Wait_Busy(n);
    WatchdogPin(false);
}
