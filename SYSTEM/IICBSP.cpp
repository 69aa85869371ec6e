// Software I2C. Bits are written while SCL is low and read while it is high; every rising
// SCL edge waits for the slave to let go of the clock (it may stretch it). The pauses keep the
// bus near 125 kHz, well within the charger's timing.
#include "IICBSP.h"

#include "platform.h"

uint8_t iic_test_saved;
uint8_t iic_test_value;
uint8_t iic_test_read;
uint8_t testIIC;

namespace {

constexpr GpioPort kPort = GPIO_F;
constexpr uint8_t kSda = 0;
constexpr uint8_t kScl = 1;
constexpr uint8_t kHold = 2;
constexpr uint32_t kReleasePolls = 500;

// A quarter of the bus period: 2 us, so the bus runs at about 125 kHz. (The 400 ns loop
// would be too short to count as a pause on a timer that only knows whole microseconds.)
void pause(uint32_t quarters) {
    platform_busy_wait_us(quarters * 2u);
}

void sda(bool high) {
    platform_gpio_write(kPort, kSda, high);
}
void scl(bool high) {
    platform_gpio_write(kPort, kScl, high);
}
bool sda_level() {
    return platform_gpio_read(kPort, kSda);
}

}  // namespace

void I2C_GPIO_Init(void) {
    platform_gpio_clock_enable(kPort);
    platform_gpio_config_open_drain(kPort, kSda);
    platform_gpio_config_open_drain(kPort, kScl);
    platform_gpio_config_output(kPort, kHold);
    platform_gpio_write(kPort, kHold, false);
    sda(true);
    scl(true);
}

uint8_t I2C_Wait_SCL_Release(void) {
    for (uint32_t i = 0; i < kReleasePolls; ++i) {
        if (platform_gpio_read(kPort, kScl)) return 1;
        platform_busy_wait_us(1);
    }
    return 0;
}

void I2C_Start(void) {
    sda(true);
    scl(true);
    I2C_Wait_SCL_Release();
    pause(2);
    sda(false);
    pause(2);
    scl(false);
    pause(1);
}

void I2C_Stop(void) {
    sda(false);
    scl(false);
    pause(1);
    scl(true);
    I2C_Wait_SCL_Release();
    pause(2);
    sda(true);
    pause(2);
}

uint8_t I2C_WriteByte(uint8_t data) {
    for (int bit = 7; bit >= 0; --bit) {
        scl(false);
        sda(((data >> bit) & 1u) != 0);
        pause(1);
        scl(true);
        pause(2);
        I2C_Wait_SCL_Release();
        scl(false);
        pause(1);
    }
    sda(true);
    pause(1);
    scl(true);
    I2C_Wait_SCL_Release();
    pause(1);
    const bool ack = !sda_level();
    scl(false);
    pause(1);
    return ack ? 1 : 0;
}

uint8_t I2C_ReadByte(uint8_t ack) {
    // SDA let go: the slave drives it.
    sda(true);
    uint8_t value = 0;
    for (int bit = 7; bit >= 0; --bit) {
        scl(false);
        pause(2);
        scl(true);
        I2C_Wait_SCL_Release();
        pause(1);
        value = static_cast<uint8_t>(value << 1 | (sda_level() ? 1 : 0));
    }
    scl(false);
    sda(ack == 0);
    pause(1);
    scl(true);
    I2C_Wait_SCL_Release();
    pause(2);
    scl(false);
    sda(true);
    pause(1);
    return value;
}

uint8_t Charger_ReadReg(uint16_t reg_offset) {
    uint8_t value = 0xFF;
    I2C_Start();
    if (I2C_WriteByte(CHARGER_WRITE_ADDRESS) && I2C_WriteByte(reg_offset & 0xFF) &&
        I2C_WriteByte(reg_offset >> 8)) {
        I2C_Start();  // repeated start
        if (I2C_WriteByte(CHARGER_READ_ADDRESS)) value = I2C_ReadByte(0);
    }
    I2C_Stop();
    return value;
}

uint8_t Charger_WriteReg(uint16_t reg_offset, uint8_t value) {
    I2C_Start();
    const uint8_t ok = I2C_WriteByte(CHARGER_WRITE_ADDRESS) && I2C_WriteByte(reg_offset & 0xFF) &&
                       I2C_WriteByte(reg_offset >> 8) && I2C_WriteByte(value);
    I2C_Stop();
    return ok;
}

void Simple_Test(void) {
    I2C_GPIO_Init();
    iic_test_saved = Charger_ReadReg(0);
    iic_test_value = 2;
    Charger_WriteReg(0, iic_test_value);
    pause(400);
    iic_test_read = Charger_ReadReg(0);
    Charger_WriteReg(0, iic_test_saved);
    testIIC = iic_test_read == iic_test_value ? 1 : 0;
}
