# Cross-compiling for the controller board: STM32F427 (Cortex-M4 with single-precision FPU),
# Debian's gcc-arm-none-eabi with newlib (nano).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
# Without start-up code and a linker script nothing links yet; compiler checks build libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Hard-float calling convention: float arguments and results stay in FPU registers.
set(SOLVANE_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
# Each function and object in its own section, so that the link drops what nothing reaches.
set(CMAKE_C_FLAGS_INIT "${SOLVANE_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
    "${SOLVANE_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti")
set(CMAKE_ASM_FLAGS_INIT "${SOLVANE_CPU_FLAGS}")
# newlib-nano; the system-call stubs of libnosys answer anything that asks for an operating
# system (the image check refuses an image that pulled one in). The platform's reset handler
# replaces the C runtime's start files.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${SOLVANE_CPU_FLAGS} --specs=nano.specs --specs=nosys.specs -nostartfiles -Wl,--gc-sections")
