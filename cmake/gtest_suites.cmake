# Run after a test program is built: lists its tests and writes one ctest test per test suite, each
# running that suite's cases in one process. Every process of a sanitized program spends about a
# second before main and at exit; one per suite instead of one per case saves most of that.
#
# Variables: TEST_EXECUTABLE, TEST_AREA (the name prefix and label), TEST_EMULATOR (may be empty),
# TEST_WORKING_DIR, TEST_ENVIRONMENT (may be empty), TEST_COSTS (the table of slow tests' seconds,
# may be empty), CTEST_FILE (what to write).
include(${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)
tessarine_read_test_costs("${TEST_COSTS}")

execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends in a dot, perhaps followed by a comment
  # (typed suites); its cases follow indented. Other lines (gtest_main's greeting) are skipped.
  if(NOT line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    continue()
  endif()
  set(suite ${CMAKE_MATCH_1})
  if(suite MATCHES "^DISABLED_")
    continue()
  endif()
  set(name "${TEST_AREA}.${suite}")
  string(APPEND script "add_test([=[${name}]=] ${TEST_EMULATOR} [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n")
  string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${TEST_WORKING_DIR}]=] LABELS [=[${TEST_AREA}]=]")
  if(TEST_ENVIRONMENT)
    string(APPEND script " ENVIRONMENT [=[${TEST_ENVIRONMENT}]=]")
  endif()
  tessarine_test_cost(${name} cost)
  if(cost)
    string(APPEND script " COST ${cost}")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE ${CTEST_FILE} "${script}")
