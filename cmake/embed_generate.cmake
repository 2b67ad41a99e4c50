# Script mode: writes OUT with the bytes of FILES (paths relative to BASE in the table). With
# MANIFEST instead of FILES, the files are those the manifest lists ("<path> <raw size>" per line,
# relative to BASE), stored Brotli-compressed, and each entry keeps its raw size.
set(body "")
set(entries "")
set(index 0)
if(DEFINED MANIFEST)
  file(STRINGS ${MANIFEST} lines)
  set(FILES "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^(.+) ([0-9]+)$" matched "${line}")
    if(NOT matched)
      message(FATAL_ERROR "embed: malformed manifest line: ${line}")
    endif()
    list(APPEND FILES ${BASE}/${CMAKE_MATCH_1})
    set(raw_size_${index} ${CMAKE_MATCH_2})
    math(EXPR index "${index} + 1")
  endforeach()
  set(index 0)
endif()
foreach(file IN LISTS FILES)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(RELATIVE_PATH rel ${BASE} ${file})
  string(APPEND body "alignas(16) const unsigned char data_${index}[] = {${bytes} 0};\n")
  set(view "std::string_view(reinterpret_cast<const char*>(data_${index}), ${size})")
  if(DEFINED MANIFEST)
    string(APPEND entries "  {\"${rel}\", ${view}, true, ${raw_size_${index}}},\n")
  else()
    string(APPEND entries "  {\"${rel}\", ${view}},\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time; do not edit.
#include \"support/embedded.hpp\"
namespace {
${body}
const tessarine::embedded::File table[] = {
${entries}  {\"\", std::string_view()}
};
}
namespace tessarine::embedded {
std::span<const File> ${FUNCTION}() { return {table, ${index}}; }
}
")
file(RENAME ${OUT}.tmp ${OUT})
