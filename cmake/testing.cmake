# One GoogleTest executable per folder under tests/: files named *_test.cpp form the
# executable tests_<folder>; the other .cpp files of tests/support form the helper library.
function(tessarine_add_test_areas tests_dir)
  file(GLOB support_sources CONFIGURE_DEPENDS ${tests_dir}/support/*.cpp)
  list(FILTER support_sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(tessarine_test_support STATIC ${support_sources})
  target_include_directories(tessarine_test_support PUBLIC ${tests_dir})
  target_link_libraries(tessarine_test_support PUBLIC tessarine_lib GTest::gtest GTest::gmock tessarine_options)
  target_compile_definitions(tessarine_test_support PUBLIC
    TESSARINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSARINE_BINARY_DIR="${PROJECT_BINARY_DIR}")

  file(GLOB areas LIST_DIRECTORIES true RELATIVE ${tests_dir} ${tests_dir}/*)
  foreach(area IN LISTS areas)
    if(NOT IS_DIRECTORY ${tests_dir}/${area})
      continue()
    endif()
    file(GLOB_RECURSE area_tests CONFIGURE_DEPENDS ${tests_dir}/${area}/*_test.cpp)
    if(NOT area_tests)
      continue()
    endif()
    set(target tests_${area})
    add_executable(${target} ${area_tests})
    target_link_libraries(${target} PRIVATE tessarine_test_support GTest::gtest_main)
    if(EXISTS ${tests_dir}/${area}/CMakeLists.txt)
      add_subdirectory(${tests_dir}/${area})
    endif()
    gtest_discover_tests(${target} WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${area} DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
