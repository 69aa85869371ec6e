# vanectl: the command-line field master. It speaks to the controller over the wire only and
# links nothing of the firmware.
find_package(CLI11 CONFIG QUIET)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
find_library(VANECTL_MODBUS_LIBRARY modbus REQUIRED)
find_path(VANECTL_MODBUS_INCLUDE_DIR modbus.h PATH_SUFFIXES modbus REQUIRED)

# What every master shares below its line (programs/master): the air's pace, address lists, hex
# digits, the one table of work modes. The CRC beside them is a header of its own, which the
# host's endpoints and the line models include without linking anything.
add_library(master_core STATIC programs/master/wire.cpp programs/master/modes.cpp)
target_include_directories(master_core PUBLIC ${CMAKE_SOURCE_DIR})

# What the controller's numbers mean (registers, records, modes, faults), without a line: the
# program's status line shares it, and so will other tools.
add_library(vanectl_decode STATIC programs/vanectl/registers.cpp programs/vanectl/records.cpp)
target_include_directories(vanectl_decode PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vanectl_decode PUBLIC master_core)

add_library(vanectl_core STATIC programs/vanectl/link.cpp programs/vanectl/status.cpp
                                programs/vanectl/update.cpp programs/vanectl/plot.cpp
                                programs/vanectl/relay_link.cpp programs/vanectl/field.cpp
                                programs/vanectl/rollout.cpp programs/solvane/sha256.cpp)
target_include_directories(vanectl_core PUBLIC ${CMAKE_SOURCE_DIR})
target_include_directories(vanectl_core PRIVATE ${VANECTL_MODBUS_INCLUDE_DIR})
target_link_libraries(vanectl_core PUBLIC vanectl_decode ${VANECTL_MODBUS_LIBRARY})

# main.cpp wires the command line; each command is a file of its own.
file(GLOB VANECTL_COMMANDS CONFIGURE_DEPENDS programs/vanectl/commands_*.cpp)
add_executable(vanectl programs/vanectl/main.cpp programs/vanectl/field_commands.cpp
                       ${VANECTL_COMMANDS})
target_include_directories(vanectl PRIVATE ${CLI11_INCLUDE_DIR})
target_link_libraries(vanectl PRIVATE vanectl_core)
solvane_whole_program(vanectl)
set_target_properties(vanectl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The tool's tests run the built program.
foreach(t test_vanectl test_e2e_vanectl test_e2e_vanectl_update test_e2e_vanectl_plot
          test_e2e_vanectl_gateway test_e2e_vanectl_field test_vanectl_rollout)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE vanectl_core)
    add_dependencies(${t} vanectl)
  endif()
endforeach()

# The firmware's register map checked against the tool's, in-process.
if(TARGET test_register_map)
  target_link_libraries(test_register_map PRIVATE vanectl_decode)
endif()

# The controller programs' and the field's status lines name modes and faults as the tool does.
foreach(cfg ${SOLVANE_CONFIGS})
  target_link_libraries(solvane_parts_${cfg} PUBLIC vanectl_decode)
endforeach()
if(TARGET test_e2e_vanectl_field)
  add_dependencies(test_e2e_vanectl_field vanefield)
endif()
# The field's status line, trace and poller read the mode table and the air's pace.
target_link_libraries(vanefield PRIVATE master_core)

# The field console builds on the same libraries.
include(cmake/console.cmake)
