# vaneconsole: the field console, a web page for a field's operator. It shares vanectl's
# register, record, status, field and roll-out code and speaks the wire only.
find_package(nlohmann_json 3 REQUIRED)
find_path(CONSOLE_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(CONSOLE_HTTPLIB_LIBRARY cpp-httplib REQUIRED)

# What a request asks for, on plain strings (the unit tests and the fuzzer take it alone).
add_library(console_request STATIC programs/console/request.cpp)
target_link_libraries(console_request PUBLIC vanectl_core nlohmann_json::nlohmann_json)
solvane_fuzz_coverage(console_request)

# The state of the field and its JSON (the benchmark takes it alone).
add_library(console_core STATIC programs/console/store.cpp programs/console/hub.cpp
                                programs/console/actions.cpp)
target_link_libraries(console_core PUBLIC console_request vanectl_core pthread)

add_executable(vaneconsole programs/console/main.cpp)
target_include_directories(vaneconsole PRIVATE ${CLI11_INCLUDE_DIR} ${CONSOLE_HTTPLIB_INCLUDE_DIR})
# The packaged library is built with these; its classes must be seen as it was built.
target_compile_definitions(vaneconsole PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                                               CPPHTTPLIB_BROTLI_SUPPORT)
target_link_libraries(vaneconsole PRIVATE console_core vanefield_core ${CONSOLE_HTTPLIB_LIBRARY})
solvane_whole_program(vaneconsole)
set_target_properties(vaneconsole PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The page's files beside the program (console-web/), copied at every build.
file(GLOB CONSOLE_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/programs/console/web/*)
add_custom_command(TARGET vaneconsole POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_directory
                           ${CMAKE_SOURCE_DIR}/programs/console/web ${CMAKE_BINARY_DIR}/console-web)
add_custom_target(console_web ALL DEPENDS ${CONSOLE_WEB_FILES}
                  COMMAND ${CMAKE_COMMAND} -E copy_directory
                          ${CMAKE_SOURCE_DIR}/programs/console/web ${CMAKE_BINARY_DIR}/console-web)
add_dependencies(vaneconsole console_web)

if(TARGET test_console)
  target_link_libraries(test_console PRIVATE console_core)
endif()
if(TARGET test_e2e_console)
  target_link_libraries(test_e2e_console PRIVATE console_core)
  add_dependencies(test_e2e_console vaneconsole vanefield)
endif()
# The fuzz targets are made after this file is read: linked once the directory is done.
function(console_link_fuzz)
  if(TARGET fuzz_console)
    target_link_libraries(fuzz_console PRIVATE console_request)
  endif()
endfunction()
cmake_language(DEFER CALL console_link_fuzz)

# The browser's walk through the pages against a field of 20 units: the optimised build only
# (under the sanitizers the field alone would cost minutes), skipped when chromium is missing.
# Its screenshots go to the build directory; `make console-screens` puts them in docs/.
if(SOLVANE_TESTS AND NOT SOLVANE_SANITIZE)
  add_test(NAME console_browser
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/test_console_browser.py
                   --bin ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR}
                   --docs ${CMAKE_BINARY_DIR}/console-docs)
  set_tests_properties(console_browser PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77
                                                  LABELS browser)
endif()

if(SOLVANE_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(console_bench bench/console/bench_console.cpp)
  target_link_libraries(console_bench PRIVATE console_core benchmark::benchmark)
  solvane_whole_program(console_bench)
  set_target_properties(console_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
