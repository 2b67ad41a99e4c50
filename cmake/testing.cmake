# One GoogleTest executable per test area: a folder under tests/ holding files named *_test.cpp
# is an area, and those files with the ones below it form the executable tests_<folder>. A folder
# with none of its own only groups areas (tests/connectors/local/bridge is the area "bridge"). The
# other .cpp files of tests/support form the helper library.
function(tessarine_add_test_areas tests_dir)
  # A sanitized build's tests read the leak checker's suppressions (libraries that are not ours).
  set(TESSARINE_TEST_ENVIRONMENT "")
  if(TESSARINE_SANITIZE)
    set(TESSARINE_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${tests_dir}/lsan.supp")
  endif()
  set(TESSARINE_TEST_ENVIRONMENT "${TESSARINE_TEST_ENVIRONMENT}" PARENT_SCOPE)
  # The slowest tests' seconds, which set the order a run without timings of its own takes.
  set(TESSARINE_TEST_COSTS ${tests_dir}/test_costs.txt)
  set(TESSARINE_TEST_COSTS ${TESSARINE_TEST_COSTS} PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSARINE_TEST_COSTS})
  file(GLOB support_sources CONFIGURE_DEPENDS ${tests_dir}/support/*.cpp)
  list(FILTER support_sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(tessarine_test_support STATIC ${support_sources})
  target_include_directories(tessarine_test_support PUBLIC ${tests_dir})
  # The tests' file layers under SQLite and their statement probes use its interface directly.
  target_link_libraries(tessarine_test_support PUBLIC tessarine_lib GTest::gtest GTest::gmock tessarine_options tessarine_sqlite)
  target_compile_definitions(tessarine_test_support PUBLIC
    TESSARINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSARINE_BINARY_DIR="${PROJECT_BINARY_DIR}")

  tessarine_add_test_folder(${tests_dir} "")
endfunction()

function(tessarine_add_test_folder tests_dir folder)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${tests_dir}/${folder} ${tests_dir}/${folder}/*)
  foreach(child IN LISTS children)
    set(dir ${tests_dir}/${folder}${child})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    file(GLOB own_tests ${dir}/*_test.cpp)
    if(NOT own_tests)
      tessarine_add_test_folder(${tests_dir} ${folder}${child}/)
      continue()
    endif()
    file(GLOB_RECURSE area_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    set(target tests_${child})
    add_executable(${target} ${area_tests})
    target_link_libraries(${target} PRIVATE tessarine_test_support GTest::gtest_main)
    if(EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
    tessarine_add_test_suites(${target} ${child})
  endforeach()
endfunction()

# One ctest test per GoogleTest suite of `target`, named <area>.<suite>, found once the program is
# built (as gtest_discover_tests finds cases). Until then the area has one test that says so.
function(tessarine_add_test_suites target area)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
  if(NOT emulator)
    set(emulator "")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D TEST_AREA=${area}
      -D TEST_EMULATOR=${emulator}
      -D TEST_WORKING_DIR=${PROJECT_BINARY_DIR}
      "-D TEST_ENVIRONMENT=${TESSARINE_TEST_ENVIRONMENT}"
      -D TEST_COSTS=${TESSARINE_TEST_COSTS}
      -D CTEST_FILE=${ctest_file}
      -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS [=[${ctest_file}]=])\n"
    "  include([=[${ctest_file}]=])\n"
    "else()\n"
    "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
