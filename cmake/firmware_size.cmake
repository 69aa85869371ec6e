# Sizes of the board images, held to the budgets.
#
#   cmake -DSIZE=<arm-none-eabi-size> -DFLASH_BUDGET=<bytes> -DRAM_BUDGET=<bytes>
#         -P firmware_size.cmake -- <image.elf>...
#
# text, data and bss as arm-none-eabi-size counts them. The flash holds text and data (the
# initial values of data are copied from there at reset). The SRAM holds data and bss, and the
# code that runs from RAM, which is copied with data but counted as text (its section holds
# code): the RAM column adds up the sections placed in the SRAM. The main stack is reserved in
# the CCM RAM (.main_stack), outside the SRAM budget, and is shown apart.

cmake_minimum_required(VERSION 3.25)

set(images)
set(after_separator OFF)
math(EXPR last_arg "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last_arg})
  if(after_separator)
    list(APPEND images "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_separator ON)
  endif()
endforeach()
if(NOT images)
  message(FATAL_ERROR "firmware_size: no images given")
endif()

math(EXPR flash_kb "${FLASH_BUDGET} / 1024")
math(EXPR ram_kb "${RAM_BUDGET} / 1024")

# Right-aligns VALUE in WIDTH columns, appended to the variable OUT.
function(append_column out value width)
  string(LENGTH "${value}" len)
  math(EXPR pad "${width} - ${len}")
  if(pad LESS 1)
    set(pad 1)
  endif()
  string(REPEAT " " ${pad} spaces)
  set(${out} "${${out}}${spaces}${value}" PARENT_SCOPE)
endfunction()

set(failed)
set(table "")
foreach(heading image text data bss flash RAM CCM)
  if(heading STREQUAL "image")
    string(APPEND table "image                   ")
  else()
    append_column(table ${heading} 9)
  endif()
endforeach()
string(APPEND table "\n")

foreach(image IN LISTS images)
  execute_process(COMMAND ${SIZE} -B -d ${image} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\n *([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]")
    message(FATAL_ERROR "firmware_size: ${SIZE} ${image} failed: ${err}")
  endif()
  set(text ${CMAKE_MATCH_1})
  set(data ${CMAKE_MATCH_2})
  set(bss ${CMAKE_MATCH_3})

  # Sections in the CCM RAM (0x10000000, 64 KB) count as bss above; they are not in the SRAM.
  # Those in the SRAM (0x20000000, 192 KB) make up the RAM figure.
  execute_process(COMMAND ${SIZE} -A -d ${image} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "firmware_size: ${SIZE} -A ${image} failed")
  endif()
  set(ccm 0)
  set(ram 0)
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^ ]+ +([0-9]+) +([0-9]+)$")
      if(CMAKE_MATCH_2 GREATER_EQUAL 268435456 AND CMAKE_MATCH_2 LESS 268500992)
        math(EXPR ccm "${ccm} + ${CMAKE_MATCH_1}")
      elseif(CMAKE_MATCH_2 GREATER_EQUAL 536870912 AND CMAKE_MATCH_2 LESS 537067520)
        math(EXPR ram "${ram} + ${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()

  math(EXPR flash "${text} + ${data}")
  get_filename_component(name ${image} NAME)
  string(APPEND table "${name}")
  string(LENGTH "${name}" len)
  if(len LESS 24)
    math(EXPR pad "24 - ${len}")
    string(REPEAT " " ${pad} spaces)
    string(APPEND table "${spaces}")
  endif()
  foreach(value ${text} ${data} ${bss} ${flash} ${ram} ${ccm})
    append_column(table ${value} 9)
  endforeach()
  string(APPEND table "\n")
  if(flash GREATER FLASH_BUDGET)
    list(APPEND failed "${name}: flash ${flash} B over the budget of ${FLASH_BUDGET} B")
  endif()
  if(ram GREATER RAM_BUDGET)
    list(APPEND failed "${name}: RAM ${ram} B over the budget of ${RAM_BUDGET} B")
  endif()
endforeach()

string(APPEND table
       "flash = text + data, budget ${FLASH_BUDGET} B (${flash_kb} KB application area)\n"
       "RAM = the sections in SRAM (data, code run from RAM, bss, task stacks), budget "
       "${RAM_BUDGET} B (${ram_kb} KB)\n"
       "CCM = the main stack (start-up, interrupts), counted in bss, outside the RAM budget\n")
message("${table}")
if(failed)
  string(REPLACE ";" "\n  " failed "${failed}")
  message(FATAL_ERROR "firmware_size: over budget:\n  ${failed}")
endif()
