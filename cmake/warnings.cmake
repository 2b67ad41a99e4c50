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
  target_link_options(tessarine_options INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(tessarine_options INTERFACE TESSARINE_SANITIZE=1)
endif()
# Boost.Asio's coroutine support and no deprecated interfaces.
target_compile_definitions(tessarine_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
