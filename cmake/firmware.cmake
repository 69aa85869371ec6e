# The sun model is chosen in one file of the firmware, so that the precise build shares every
# other object with the exact one.
if(SOLVANE_SUN STREQUAL "precise")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/RESOURCES/AstronomicalAlgorithms.cpp
                              PROPERTIES COMPILE_DEFINITIONS SOLVANE_SUN_PRECISE)
endif()

# The firmware library of one build configuration, the same for the host and the board: the
# logic's own sources, its own directories and the platform interface on the include path, and
# nothing else (the repository root stays off it, so no firmware file reaches a host header by
# a path like "platform/host/...").
function(solvane_firmware_library cfg)
  add_library(fw_${cfg} STATIC ${FIRMWARE_SOURCES})
  target_include_directories(fw_${cfg} PUBLIC ${FIRMWARE_INCLUDES})
  target_compile_definitions(fw_${cfg} PUBLIC ALGORITHMS=${ALGO_${cfg}})
  target_compile_options(fw_${cfg} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# The communication board's firmware: the shared field protocol, port framework, radio-module
# handling and configuration defaults, built with PORTVANE (the protocol's differences are data
# chosen by it), and its own start-up, tasks and test lines from portvane/. The heliostat
# controller's start-up and tasks, its link task, its line drivers and its drive timer are left
# out.
function(portvane_firmware_library)
  set(srcs ${FIRMWARE_SOURCES})
  list(FILTER srcs EXCLUDE REGEX "/User/[^/]*\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/(RESOURCES/ModbusOverLoRaTask|BSP/bsp_Uart|HAL/timer)\\.cpp$")
  file(GLOB own CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/portvane/*.cpp)
  add_library(fw_portvane STATIC ${srcs} ${own})
  target_include_directories(fw_portvane PUBLIC ${CMAKE_SOURCE_DIR}/portvane ${FIRMWARE_INCLUDES})
  target_compile_definitions(fw_portvane PUBLIC PORTVANE ALGORITHMS=AUTO_BIAX_VERTICAL)
  target_compile_options(fw_portvane PRIVATE -fno-exceptions -fno-rtti)
endfunction()
