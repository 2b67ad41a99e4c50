# The table of the slowest tests' seconds (apps/desktop/tests/test_costs.txt): each becomes its test's
# COST, so that a run without timings of its own starts the longest tests first.

# Reads the table at `path` (none when empty) for tessarine_test_cost.
macro(tessarine_read_test_costs path)
  set(tessarine_test_costs "")
  if(NOT "${path}" STREQUAL "")
    file(STRINGS "${path}" tessarine_test_costs REGEX "^[^# ]+ +[0-9.]+$")
  endif()
endmacro()

# Sets `out` to the seconds the table gives the test `name`, or to nothing.
function(tessarine_test_cost name out)
  set(cost "")
  foreach(line IN LISTS tessarine_test_costs)
    if(line MATCHES "^([^ ]+) +([0-9.]+)$" AND CMAKE_MATCH_1 STREQUAL name)
      set(cost ${CMAKE_MATCH_2})
      break()
    endif()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()
