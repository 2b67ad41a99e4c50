# Precompiled headers: with TESSARINE_PCH on, the standard library, fmt, Boost.Asio and Beast headers
# most sources share (and GoogleTest in the tests) are parsed once per build instead of once per
# unity batch. One header serves the libraries and one the test programs, each built by one target
# and reused by the others, whose flags match. Only outside headers go in: the project's own change
# too often for a header every file depends on.
# No preset turns it on: with unity batches a sanitized batch compiles no slower without it (the
# header is 225 MB, 260 MB with GoogleTest, and each batch pays for loading it what it saves on
# parsing), and the two headers themselves cost about 55 CPU-s a build.
# <filesystem> stays out: it brings <iomanip>, and argument-dependent lookup then picks std::quoted
# over the protocol's own quoted() in files that never included either.
set(tessarine_pch_headers
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <deque> <expected>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>)

# tessarine_precompile(LIBRARIES <first> <others>... TESTS <first> <others>...): the first target of
# each list builds the header, the others reuse it.
function(tessarine_precompile)
  if(NOT TESSARINE_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "LIBRARIES;TESTS")
  set(library_headers ${tessarine_pch_headers})
  set(test_headers ${tessarine_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
  foreach(group IN ITEMS LIBRARIES TESTS)
    set(targets ${arg_${group}})
    if(NOT targets)
      continue()
    endif()
    list(POP_FRONT targets first)
    if(group STREQUAL "LIBRARIES")
      set(headers ${library_headers})
    else()
      set(headers ${test_headers})
    endif()
    list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
    target_precompile_headers(${first} PRIVATE ${headers})
    foreach(target IN LISTS targets)
      target_precompile_headers(${target} REUSE_FROM ${first})
    endforeach()
  endforeach()
endfunction()
