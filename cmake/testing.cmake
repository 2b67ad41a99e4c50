# One GoogleTest executable per test area: a folder under tests/ holding files named *_test.cpp
# is an area, and those files with the ones below it form the executable tests_<folder>. A folder
# with none of its own only groups areas (tests/connectors/local/bridge is the area "bridge"). The
# other .cpp files of tests/support form the helper library.
function(tessarine_add_test_areas tests_dir)
  file(GLOB support_sources CONFIGURE_DEPENDS ${tests_dir}/support/*.cpp)
  list(FILTER support_sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(tessarine_test_support STATIC ${support_sources})
  target_include_directories(tessarine_test_support PUBLIC ${tests_dir})
  target_link_libraries(tessarine_test_support PUBLIC tessarine_lib GTest::gtest GTest::gmock tessarine_options)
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
    gtest_discover_tests(${target} WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${child} DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
