# Build helpers shared by every package.

set(VARNEL_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# GCC 12 reports bogus -Wrestrict overlaps inside std::string at -O2 and above (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VARNEL_WARNINGS -Wno-restrict)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The test build links dozens of large sanitized executables; lld takes a fraction of ld's
  # time for each.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VARNEL_HAVE_LLD)
  if(VARNEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE VARNEL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VARNEL_COMMIT)
  set(VARNEL_COMMIT "unknown")
endif()
string(TIMESTAMP VARNEL_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
set(VARNEL_TOOLCHAIN "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")

# Test executables, and the libraries that ask for it, compile their files eight to a unit:
# most of a file's cost in the sanitized build is the gtest, json, fmt and http code that every
# file instantiates again, and a unit generates it once. A full build takes about 40 % less
# time; a one-file change recompiles its unit. Off, each file compiles alone, which also shows
# a file that uses a header only another file of its unit includes.
option(VARNEL_UNITY_BUILD "Compile test executables and the large libraries in units of files" ON)

function(varnel_unity target)
  if(VARNEL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# varnel_library(name SOURCES ... [DEPS ...] [UNITY])
function(varnel_library name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_UNITY)
    varnel_unity(${name})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The exit code of a test run that skipped something (ctest's usual one for a skip).
set(VARNEL_SKIP_EXIT_CODE 77)

# varnel_test(name SOURCES ... [DEPS ...] [LABEL unit|peers|e2e] [TIMEOUT s])
function(varnel_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  varnel_unity(${name})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock varnel_gtest_main)
  # A run that skipped a case and failed none exits with the skip code (gtest_main.cpp), which
  # ctest reports as skipped.
  set(env "VARNEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VARNEL_SKIP_EXIT_CODE=${VARNEL_SKIP_EXIT_CODE}")
  if(ARG_LABEL STREQUAL "unit")
    # One ctest entry per gtest suite ("<executable>.<Suite>"), listed after each link.
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.txt")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DVARNEL_EXE=$<TARGET_FILE:${name}> -DVARNEL_LIST=${list_file}
        -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
      VERBATIM)
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VARNEL_EXE \"$<TARGET_FILE:${name}>\")
set(VARNEL_NAME \"${name}\")
set(VARNEL_LABEL \"${ARG_LABEL}\")
set(VARNEL_TIMEOUT \"${ARG_TIMEOUT}\")
set(VARNEL_ENV \"${env}\")
set(VARNEL_SKIP_EXIT_CODE \"${VARNEL_SKIP_EXIT_CODE}\")
set(VARNEL_LIST \"${list_file}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  else()
    # Peer tests share one started server per executable: one entry each, started first.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "${env}" SKIP_RETURN_CODE ${VARNEL_SKIP_EXIT_CODE} COST 1000)
  endif()
endfunction()

# varnel_embed(target ROOT dir [PREFIX p]): compiles every file below dir into
# target as a sorted table readable through base/embed.hpp.
function(varnel_embed target)
  cmake_parse_arguments(ARG "" "ROOT;NAME" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_ROOT}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${ARG_ROOT} -DOUT=${out} -DNAME=${ARG_NAME}
      -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${ARG_NAME}")
  target_sources(${target} PRIVATE ${out})
endfunction()
