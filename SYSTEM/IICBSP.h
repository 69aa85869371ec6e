// The two-wire bus to the battery charger, driven in software on port F: SDA PF0 and SCL PF1
// as open-drain lines with pull-ups, PF2 held low. The charger sits at address 0x6C; its
// registers have 16-bit addresses (sent low byte first) and 8-bit values.
#pragma once

#include <cstdint>

#define CHARGER_I2C_ADDRESS 0x6C
#define CHARGER_WRITE_ADDRESS 0xD8
#define CHARGER_READ_ADDRESS 0xD9

void I2C_GPIO_Init(void);
void I2C_Start(void);
void I2C_Stop(void);
// 1 when the slave acknowledged.
uint8_t I2C_WriteByte(uint8_t data);
// `ack` 1: acknowledge (more bytes wanted); 0: the last byte.
uint8_t I2C_ReadByte(uint8_t ack);
// 1 once SCL reads high; 0 when the slave still holds it after 500 polls.
uint8_t I2C_Wait_SCL_Release(void);

// 0xFF when the charger does not acknowledge.
uint8_t Charger_ReadReg(uint16_t reg_offset);
// 1 when every byte was acknowledged.
uint8_t Charger_WriteReg(uint16_t reg_offset, uint8_t value);
// The link self-test: register 0 written with 2, read back and restored.
void Simple_Test(void);

// Self-test results (kept for diagnostics only).
extern uint8_t iic_test_saved;
extern uint8_t iic_test_value;
extern uint8_t iic_test_read;
extern uint8_t testIIC;
