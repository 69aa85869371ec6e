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
