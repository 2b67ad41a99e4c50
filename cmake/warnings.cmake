# Project-wide warning and sanitizer flags, applied through an interface target.
add_library(tessarine_options INTERFACE)
target_compile_options(tessarine_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(TESSARINE_WERROR)
  target_compile_options(tessarine_options INTERFACE -Werror)
endif()
if(TESSARINE_SANITIZE)
  target_compile_options(tessarine_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Globals go unguarded: registering each of them with the address checker took most of every
  # sanitized process's start (a test process, the agent in the window tests), and their redzones
  # most of the programs' size. The library's own bounds checks take over for the arrays, strings
  # and views that globals and everything else are indexed through.
  target_compile_options(tessarine_options INTERFACE --param=asan-globals=0)
  target_compile_definitions(tessarine_options INTERFACE _GLIBCXX_ASSERTIONS)
  target_link_options(tessarine_options INTERFACE -fsanitize=address,undefined)
  # The sanitizers' checks carry millions of pointers to their source locations and types; in a
  # position-independent program the loader relocates each of them at every start, which cost a
  # test process about a second of CPU before main. A program at a fixed address starts at once.
  target_link_options(tessarine_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  target_compile_definitions(tessarine_options INTERFACE TESSARINE_SANITIZE=1)
endif()
# Boost.Asio's coroutine support and no deprecated interfaces.
target_compile_definitions(tessarine_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
