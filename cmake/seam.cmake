# The seam, enforced by the build: the firmware library of every configuration may need from
# outside itself only kernel calls, platform functions and what cmake/firmware_seam_allow.txt
# names (C maths and string functions, a few compiler runtime helpers). The check reads the
# symbol tables of the library's machine code with nm.
#
# Sanitizer and fuzzer builds instrument the firmware with their own runtime calls, so the
# check runs in the plain builds only.
if(SOLVANE_SANITIZE OR SOLVANE_FUZZ)
  return()
endif()

set(SEAM_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_seam.cmake)
set(SEAM_ALLOW ${CMAKE_CURRENT_LIST_DIR}/firmware_seam_allow.txt)
set(SEAM_TOOLS -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} -DALLOW=${SEAM_ALLOW})

# With link-time optimisation the objects would hold only intermediate code, whose symbol
# table leaves out the calls the compiler builds in (malloc, memcpy); fat objects carry the
# machine code too. The programs still link from the intermediate code.
set(seam_fat_objects)
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(STATUS "Firmware seam check needs GCC's fat LTO objects; not checked")
    return()
  endif()
  set(seam_fat_objects -ffat-lto-objects)
endif()

foreach(cfg ${SOLVANE_CONFIGS})
  target_compile_options(fw_${cfg} PRIVATE ${seam_fat_objects})
  add_test(NAME firmware_seam_${cfg}
           COMMAND ${CMAKE_COMMAND} ${SEAM_TOOLS} -DLIBRARY=$<TARGET_FILE:fw_${cfg}>
                   "-DREQUIRE=firmware_main()" -P ${SEAM_CHECK})
endforeach()

# The check itself, on a library that calls fopen and malloc next to what it may call: it must
# refuse it for exactly those two. Built here only, never part of the firmware.
add_library(seam_leak STATIC ${CMAKE_SOURCE_DIR}/tests/seam/seam_leak.cpp)
target_include_directories(seam_leak PRIVATE ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(seam_leak PRIVATE ${seam_fat_objects})
add_test(NAME firmware_seam_refuses_leak
         COMMAND ${CMAKE_COMMAND} ${SEAM_TOOLS} -DLIBRARY=$<TARGET_FILE:seam_leak>
                 "-DEXPECT=fopen;malloc" -P ${SEAM_CHECK})

# The firmware's include path, as a firmware library hands it on, does not reach the host
# platform: a file that includes a host header fails to compile with it. Not part of the
# default build; the test builds it and expects the header not to be found.
add_library(seam_host_include OBJECT EXCLUDE_FROM_ALL
            ${CMAKE_SOURCE_DIR}/tests/seam/host_include.cpp)
target_link_libraries(seam_host_include PRIVATE fw_main)
add_test(NAME firmware_include_path_excludes_host
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target seam_host_include)
set_tests_properties(firmware_include_path_excludes_host PROPERTIES
                     PASS_REGULAR_EXPRESSION "platform/host/machine.h: No such file")
