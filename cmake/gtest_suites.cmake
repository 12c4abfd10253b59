# One ctest entry per gtest suite of an executable, so ctest spreads a long executable over
# every core. One process per suite, not per case: a sanitizer build of a large executable
# takes seconds to start.
#   cmake -DVARNEL_EXE=... -DVARNEL_LIST=... -P gtest_suites.cmake   (after each link) saves
#     the executable's suite names in VARNEL_LIST;
#   included by ctest (a directory's TEST_INCLUDE_FILES), adds one test per saved suite.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${VARNEL_EXE}" --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 300)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${VARNEL_EXE} failed (${rc}):\n${listing}")
  endif()
  # Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ...").
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(WRITE "${VARNEL_LIST}" "${suites}")
  return()
endif()

if(NOT EXISTS "${VARNEL_LIST}")
  add_test("${VARNEL_NAME}_NOT_BUILT" "${VARNEL_NAME}_NOT_BUILT")
  return()
endif()
file(READ "${VARNEL_LIST}" suites)
foreach(suite IN LISTS suites)
  set(test "${VARNEL_NAME}.${suite}")
  add_test("${test}" "${VARNEL_EXE}" --gtest_color=no "--gtest_filter=${suite}.*")
  set_tests_properties("${test}" PROPERTIES LABELS "${VARNEL_LABEL}" TIMEOUT "${VARNEL_TIMEOUT}"
    ENVIRONMENT "${VARNEL_ENV}" SKIP_RETURN_CODE "${VARNEL_SKIP_EXIT_CODE}")
endforeach()
