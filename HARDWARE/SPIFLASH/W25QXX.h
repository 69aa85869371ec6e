// Driver of the 64 MB serial NOR flash on SPI3 (GD25B512, W25Q command set with 4-byte
// addresses). It only stages firmware images. No function reports an error: reads return what
// the port delivered, writes and erases return once the chip says it is no longer busy. While
// it waits for the chip the driver feeds the external watchdog itself, because its callers run
// it with interrupts off.
#pragma once

#include <cstdint>

// Chip commands (the 4-byte-address variants where the chip has one).
#define W25X_WriteEnable 0x06
#define W25X_WriteDisable 0x04
#define W25X_ReadStatusReg 0x05
#define W25X_WriteStatusReg 0x35
#define W25X_ReadData 0x13
#define W25X_PageProgram 0x12
#define W25X_BlockErase 0xD8
#define W25X_SectorErase 0x21
#define W25X_ChipErase 0x60
#define W25X_PowerDown 0xB9
#define W25X_ReleasePowerDown 0xAB
#define W25X_JedecDeviceID 0x9F

// Chip-select numbers: W25QXX_CS(n) drives port A pin 14 + n.
#define CS1_FLASH 1

constexpr uint32_t W25QXX_PAGE_SIZE = 256;
constexpr uint32_t W25QXX_SECTOR_SIZE = 4096;

extern uint8_t W25QXX_BUFFER[W25QXX_SECTOR_SIZE];
extern uint32_t W25QXX_TYPE;

void SPI3_Init(void);
void SPI3_SetSpeed(uint8_t SPI_BaudRatePrescaler);
uint8_t SPI3_ReadWriteByte(uint8_t TxData);

void W25QXX_CS(uint8_t n, bool high);
void W25QXX_Init(void);
uint32_t GD25B512_ReadID(void);
uint8_t W25QXX_ReadSR(uint8_t n);
void W25QXX_Wait_Busy(uint8_t n);
void W25QXX_Write_Enable(uint8_t n);
void W25QXX_Read(uint8_t* pBuffer, uint32_t ReadAddr, uint16_t NumByteToRead, uint8_t n);
void W25QXX_Write_Page(const uint8_t* pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite,
                       uint8_t n);
void W25QXX_Write_NoCheck(const uint8_t* pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite,
                          uint8_t n);
void W25QXX_Write(const uint8_t* pBuffer, uint32_t WriteAddr, uint16_t NumByteToWrite, uint8_t n);
void W25QXX_Erase_Sector(uint32_t Dst_Addr, uint8_t n);
void W25QXX_Erase_Chip(uint8_t n);
