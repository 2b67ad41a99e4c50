# Script mode: writes OUT with the bytes of FILES (paths relative to BASE in the table).
set(body "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(RELATIVE_PATH rel ${BASE} ${file})
  string(APPEND body "alignas(16) const unsigned char data_${index}[] = {${bytes} 0};\n")
  string(APPEND entries "  {\"${rel}\", std::string_view(reinterpret_cast<const char*>(data_${index}), ${size})},\n")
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
