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
