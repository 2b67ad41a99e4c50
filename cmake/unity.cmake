# Unity batches: with TESSARINE_UNITY on, tessarine_unity(<target>...) compiles each target's .cpp
# files from the source tree in batches of up to TESSARINE_UNITY_BATCH files of one folder. The
# heavy headers (Boost.Asio, the standard library, GoogleTest) are then parsed and their templates
# instantiated once per batch instead of once per file, which is most of the cost of a build.
# A batch holds files of one folder only, so adding a file moves the batches of its folder alone.
# The batch files include the sources by paths relative to themselves, so the compiler cache
# shares entries between checkouts.
option(TESSARINE_UNITY "Compile the sources in batches of one folder" OFF)
set(TESSARINE_UNITY_BATCH 8 CACHE STRING "Most files in one unity batch")

function(tessarine_unity)
  if(NOT TESSARINE_UNITY)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(out_dir ${binary_dir}/unity/${target})
    set(kept "")
    set(keys "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
      if(NOT path MATCHES "\\.cpp$" OR NOT in_tree OR generated)
        list(APPEND kept ${source})
        continue()
      endif()
      cmake_path(GET path PARENT_PATH folder)
      string(MAKE_C_IDENTIFIER "${target}_${folder}" key)
      if(NOT DEFINED count_${key})
        set(count_${key} 0)
        list(APPEND keys ${key})
        file(RELATIVE_PATH folder_name ${PROJECT_SOURCE_DIR} ${folder})
        string(MAKE_C_IDENTIFIER "${folder_name}" name_${key})
      endif()
      math(EXPR batch "${count_${key}} / ${TESSARINE_UNITY_BATCH}")
      math(EXPR count_${key} "${count_${key}} + 1")
      file(RELATIVE_PATH relative ${out_dir} ${path})
      string(APPEND content_${key}_${batch} "#include \"${relative}\"\n")
      set(batches_${key} ${batch})
    endforeach()
    set(unity_sources "")
    foreach(key IN LISTS keys)
      foreach(batch RANGE ${batches_${key}})
        set(file ${out_dir}/${name_${key}}_${batch}.cpp)
        # Written only when its text changes, so a reconfigure rebuilds nothing by itself.
        file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: one unity batch.\n${content_${key}_${batch}}")
        list(APPEND unity_sources ${file})
      endforeach()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${unity_sources})
    # Each batch is one main file, so GCC takes every included source for a header and warns
    # about the anonymous types its coroutine frames hold. GCC 12 also mistakes Asio's coroutine
    # frames, freed through their own operator delete, for mismatched pairs once more code is
    # inlined together; AddressSanitizer checks real mismatches at run time.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endforeach()
endfunction()
