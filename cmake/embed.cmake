# Embeds files into a generated C++ source as a table of (path, bytes) pairs.
# tessarine_embed(<target> <function> <base_dir> <files...>) adds a source that defines
#   std::span<const tessarine::embedded::File> tessarine::embedded::<function>();
# The files are read at build time, so editing one rebuilds the table.
function(tessarine_embed target function base_dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${function} -DBASE=${base_dir}
            "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Builds the web front end in <ui_dir> with Vite into the build tree, compresses each output file
# with Brotli and embeds the result like tessarine_embed, each entry keeping its raw size. The build
# runs again when a file of the front end changes.
function(tessarine_embed_front_end target function ui_dir)
  if(NOT EXISTS ${ui_dir}/node_modules/.bin/vite)
    message(FATAL_ERROR "the front end's npm packages are missing: run scripts/setup")
  endif()
  find_program(TESSARINE_NODE node REQUIRED)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${ui_dir}/src/*)
  list(APPEND inputs ${ui_dir}/index.html ${ui_dir}/vite.config.ts ${ui_dir}/package.json ${ui_dir}/package-lock.json
    ${ui_dir}/tsconfig.json)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${function})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp)
  add_custom_command(
    OUTPUT ${out} ${work}/manifest.txt
    COMMAND ${CMAKE_COMMAND} -E env TESSARINE_UI_OUT_DIR=${work}/dist
            ${TESSARINE_NODE} ${ui_dir}/node_modules/vite/bin/vite.js build --logLevel warn
    COMMAND tessarine_brotli_compress ${work}/dist ${work}/compressed ${work}/manifest.txt
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${function} -DBASE=${work}/compressed
            -DMANIFEST=${work}/manifest.txt -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    WORKING_DIRECTORY ${ui_dir}
    DEPENDS ${inputs} tessarine_brotli_compress ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Building and embedding the front end"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
