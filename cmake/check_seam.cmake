# Checks that a static library needs nothing from outside itself but what the allow-list names,
# the kernel calls (OS*) and the platform functions (platform_*).
#
#   cmake -DNM=<nm> -DOBJDUMP=<objdump> -DLIBRARY=<lib.a> -DALLOW=<allow-list>
#         [-DREQUIRE=<name;...>] [-DEXPECT=<name;...>] [-DMAP=<linker map>] -P check_seam.cmake
#
# A name counts as needed when some object of the library refers to it and no object of the
# library defines it. REQUIRE lists names the library must define (the entry point the platform
# calls). EXPECT turns the check around for a library that is broken on purpose: it passes only
# when exactly these names are reported. MAP (a linker map of an image built from the library)
# additionally fails when any member of the newlib system-call stubs (libnosys) was linked in.
#
# nm is pointed at the objects' machine code (its object format, read with objdump), not at the
# intermediate code of link-time optimisation: that symbol table leaves out the calls the
# compiler treats as built in (malloc, memcpy, strlen). Objects that hold intermediate code only
# are refused; the library has to be built with -ffat-lto-objects.

cmake_minimum_required(VERSION 3.25)

foreach(var NM OBJDUMP LIBRARY ALLOW)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_seam: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -f ${LIBRARY} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "file format ([^ \n]+)")
  message(FATAL_ERROR "check_seam: ${OBJDUMP} -f ${LIBRARY} failed (${rc}): ${err}")
endif()
set(format "${CMAKE_MATCH_1}")

execute_process(COMMAND ${NM} --target=${format} -C ${LIBRARY} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_seam: ${NM} ${LIBRARY} failed (${rc}): ${err}")
endif()
if(out MATCHES "__gnu_lto_slim")
  message(FATAL_ERROR "check_seam: ${LIBRARY} holds link-time-optimisation code only; build it "
                      "with -ffat-lto-objects so that its machine code can be read")
endif()

# nm prints "<object>:" before each member's symbols, "<addr> <type> <name>" for a definition
# and "<spaces> U <name>" (or w, v: weak) for a reference. Demangled names may hold spaces and
# semicolons would split CMake lists, so names are kept in variables keyed by position.
string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(defined_names)
set(needed_count 0)
set(object "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+):$")
    set(object "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ +[Uwv] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    set(need_${needed_count} "${name}")
    set(need_obj_${needed_count} "${object}")
    math(EXPR needed_count "${needed_count} + 1")
  elseif(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    string(MD5 key "${CMAKE_MATCH_1}")
    set(def_${key} 1)
    list(APPEND defined_names "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(DEFINED REQUIRE)
  foreach(name IN LISTS REQUIRE)
    if(NOT name IN_LIST defined_names)
      list(APPEND missing_required "${name}")
    endif()
  endforeach()
  if(missing_required)
    message(FATAL_ERROR "check_seam: ${LIBRARY} does not define: ${missing_required}")
  endif()
endif()

file(STRINGS ${ALLOW} allow_lines)
foreach(line IN LISTS allow_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(MD5 key "${line}")
  set(allow_${key} 1)
endforeach()

# Kernel calls and platform functions: C++ names, printed with their parameter lists, or
# variables (OSRunning).
set(seam_regex "^(OS[A-Za-z0-9_]*|platform_[A-Za-z0-9_]*)(\\(.*\\))?$")
set(reported)
set(report_text "")
if(needed_count GREATER 0)
  math(EXPR last "${needed_count} - 1")
  foreach(i RANGE ${last})
    set(name "${need_${i}}")
    string(MD5 key "${name}")
    if(DEFINED def_${key} OR DEFINED allow_${key} OR name MATCHES "${seam_regex}")
      continue()
    endif()
    string(APPEND report_text "  ${name}  (needed by ${need_obj_${i}})\n")
    if(NOT name IN_LIST reported)
      list(APPEND reported "${name}")
    endif()
  endforeach()
endif()
list(SORT reported)

set(nosys_members)
if(DEFINED MAP)
  file(STRINGS ${MAP} map_lines REGEX "libnosys\\.a\\(")
  foreach(line IN LISTS map_lines)
    if(line MATCHES "libnosys\\.a\\(([^)]+)\\)")
      list(APPEND nosys_members "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES nosys_members)
endif()

if(DEFINED EXPECT)
  set(expected ${EXPECT})
  list(SORT expected)
  if(NOT reported STREQUAL expected)
    message(FATAL_ERROR "check_seam: expected exactly [${expected}] outside the seam of "
                        "${LIBRARY}, found [${reported}]\n${report_text}")
  endif()
  message(STATUS "check_seam: ${LIBRARY} is refused for [${reported}], as expected")
  return()
endif()

if(reported)
  message(FATAL_ERROR "check_seam: ${LIBRARY} needs what is neither a kernel call, a platform "
                      "function nor in ${ALLOW}:\n${report_text}")
endif()
if(nosys_members)
  message(FATAL_ERROR "check_seam: the image linked newlib's system-call stubs "
                      "(${nosys_members}): see ${MAP} for what asked for them")
endif()
message(STATUS "check_seam: ${LIBRARY} stays within the seam")
