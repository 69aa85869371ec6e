# Board build (preset `board`, toolchain cmake/arm-none-eabi.cmake): the firmware library of
# every configuration, linked into an image for the STM32F427 with the board backend of
# platform/stm32f4 and the kernel's core. Each link also checks the seam: the library needs nothing but kernel
# calls, platform functions and the allow-list, and the image holds none of newlib's
# system-call stubs. `firmware-size` prints the sizes and holds them to the budgets.
if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  message(FATAL_ERROR "SOLVANE_BOARD needs the board toolchain: cmake --preset board")
endif()

# -O2 as in the host build the tests run: the same optimisation of the same single-precision
# code, and speed for the 10 kHz drive interrupt; the image fits the flash with room to spare.
set(CMAKE_C_FLAGS_RELEASE "-O2 -g -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g -DNDEBUG")
# No whole-program optimisation: the image is built as the sizes report it, object by object.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)

find_program(SOLVANE_SIZE NAMES arm-none-eabi-size REQUIRED)
# Budgets: the application area of the flash (0x08008000 up to the configuration sector) and
# the SRAM; the linker script's regions are the same sizes.
set(SOLVANE_FLASH_BUDGET 360448)
set(SOLVANE_RAM_BUDGET 196608)

set(BOARD_DIR ${CMAKE_SOURCE_DIR}/platform/stm32f4)
set(BOARD_LINKER_SCRIPT ${BOARD_DIR}/stm32f427_app.ld)

# The board backend with the kernel: one copy for the board, one for the emulator's run
# (SOLVANE_EMULATOR: timers programmed for its reference clock, UART transmit by interrupts
# where the board uses DMA).
set(BOARD_SOURCES ${BOARD_DIR}/startup.cpp ${BOARD_DIR}/core.cpp ${BOARD_DIR}/os_cpu.cpp
    ${BOARD_DIR}/io.cpp ${BOARD_DIR}/uart.cpp ${BOARD_DIR}/drive.cpp
    ${CMAKE_SOURCE_DIR}/platform/kernel/os_core.cpp)
add_library(board_platform OBJECT ${BOARD_SOURCES})
target_include_directories(board_platform PRIVATE ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(board_platform PRIVATE -fno-exceptions -fno-rtti)
add_library(board_platform_emu OBJECT ${BOARD_SOURCES} ${BOARD_DIR}/emu_boot.cpp)
target_include_directories(board_platform_emu PRIVATE ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(board_platform_emu PRIVATE -fno-exceptions -fno-rtti)
target_compile_definitions(board_platform_emu PRIVATE SOLVANE_EMULATOR)

set(board_targets)
set(board_images)
function(board_image image library)
  add_executable(${image} $<TARGET_OBJECTS:board_platform>)
  target_link_libraries(${image} PRIVATE ${library})
  set_target_properties(${image} PROPERTIES SUFFIX ".elf" LINK_DEPENDS
                        "${BOARD_LINKER_SCRIPT};${BOARD_DIR}/stm32f4_sections.ld")
  target_link_options(${image} PRIVATE -L${BOARD_DIR} -T${BOARD_LINKER_SCRIPT}
                      -Wl,-Map=$<TARGET_FILE:${image}>.map -Wl,--print-memory-usage)
  add_custom_command(TARGET ${image} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
            -DALLOW=${CMAKE_SOURCE_DIR}/cmake/firmware_seam_allow.txt
            -DLIBRARY=$<TARGET_FILE:${library}> "-DREQUIRE=firmware_main()"
            -DMAP=$<TARGET_FILE:${image}>.map -P ${CMAKE_SOURCE_DIR}/cmake/check_seam.cmake
    VERBATIM)
  set(board_targets ${board_targets} ${image} PARENT_SCOPE)
  set(board_images ${board_images} $<TARGET_FILE:${image}> PARENT_SCOPE)
endfunction()
foreach(cfg ${SOLVANE_CONFIGS})
  solvane_firmware_library(${cfg})
  board_image(${PROGRAM_${cfg}} fw_${cfg})
endforeach()
# The communication board's image, on the same microcontroller and memory map.
portvane_firmware_library()
board_image(portvane fw_portvane)

# The main configuration for the emulator (make board-smoke): the same firmware library on
# the emulator's copy of the backend, linked for its STM32F405 behind a boot loader stand-in.
set(EMU_LINKER_SCRIPT ${BOARD_DIR}/stm32f405_emu.ld)
# It also carries the table that tells the run where the controller's state lies in memory.
add_executable(solvane-emu $<TARGET_OBJECTS:board_platform_emu>
               ${CMAKE_SOURCE_DIR}/tests/board/smoke_probe.cpp)
target_link_libraries(solvane-emu PRIVATE fw_main)
set_target_properties(solvane-emu PROPERTIES SUFFIX ".elf" LINK_DEPENDS
                      "${EMU_LINKER_SCRIPT};${BOARD_DIR}/stm32f4_sections.ld")
target_link_options(solvane-emu PRIVATE -L${BOARD_DIR} -T${EMU_LINKER_SCRIPT} -Wl,--undefined=smoke_probe
                    -Wl,-Map=$<TARGET_FILE:solvane-emu>.map)

add_custom_target(firmware-size
  COMMAND ${CMAKE_COMMAND} -DSIZE=${SOLVANE_SIZE} -DFLASH_BUDGET=${SOLVANE_FLASH_BUDGET}
          -DRAM_BUDGET=${SOLVANE_RAM_BUDGET} -P ${CMAKE_SOURCE_DIR}/cmake/firmware_size.cmake
          -- ${board_images}
  DEPENDS ${board_targets}
  VERBATIM)

# The kernel's cases on the board's port, run in the emulator (make board-smoke).
add_executable(kernel-cases-emu $<TARGET_OBJECTS:board_platform_emu>
               ${CMAKE_SOURCE_DIR}/tests/kernel_cases.cpp ${CMAKE_SOURCE_DIR}/tests/board/kernel_board.cpp)
target_include_directories(kernel-cases-emu PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(kernel-cases-emu PRIVATE -fno-exceptions -fno-rtti)
set_target_properties(kernel-cases-emu PROPERTIES SUFFIX ".elf" LINK_DEPENDS
                      "${EMU_LINKER_SCRIPT};${BOARD_DIR}/stm32f4_sections.ld")
target_link_options(kernel-cases-emu PRIVATE -L${BOARD_DIR} -T${EMU_LINKER_SCRIPT})

add_custom_target(board-emulator DEPENDS solvane-emu kernel-cases-emu)
