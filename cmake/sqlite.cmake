# SQLite, compiled from the amalgamation that scripts/setup.d/sqlite puts into third_party/sqlite, as
# one static library that every program of the project links: compiled once per build folder.
set(TESSARINE_SQLITE_DIR ${PROJECT_SOURCE_DIR}/third_party/sqlite)
if(NOT EXISTS ${TESSARINE_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${TESSARINE_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "SQLite's amalgamation is missing from ${TESSARINE_SQLITE_DIR}: run scripts/setup")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSARINE_SQLITE_DIR}/sqlite3.h)
file(STRINGS ${TESSARINE_SQLITE_DIR}/sqlite3.h version_line REGEX "^#define SQLITE_VERSION_NUMBER +[0-9]+")
string(REGEX MATCH "[0-9]+$" TESSARINE_SQLITE_VERSION_NUMBER "${version_line}")
# Earlier releases lose committed transactions after a crash when a savepoint was rolled back in a
# transaction whose pages had already gone to the write-ahead log.
if(NOT TESSARINE_SQLITE_VERSION_NUMBER OR TESSARINE_SQLITE_VERSION_NUMBER LESS 3050000)
  message(FATAL_ERROR "SQLite in ${TESSARINE_SQLITE_DIR} is older than 3.50: run scripts/setup")
endif()

add_library(tessarine_sqlite STATIC ${TESSARINE_SQLITE_DIR}/sqlite3.c)
target_include_directories(tessarine_sqlite SYSTEM PUBLIC ${TESSARINE_SQLITE_DIR})
# Deprecated interfaces are left out of the header as well, so no code of ours can call them.
target_compile_definitions(tessarine_sqlite PUBLIC SQLITE_OMIT_DEPRECATED)
target_compile_definitions(tessarine_sqlite PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0
  # What a configure step finds on Linux with glibc. Without usleep a wait for a lock sleeps in
  # whole seconds.
  HAVE_USLEEP=1 HAVE_NANOSLEEP=1 HAVE_FDATASYNC=1 HAVE_LOCALTIME_R=1 HAVE_GMTIME_R=1 HAVE_ISNAN=1
  HAVE_MALLOC_USABLE_SIZE=1)
# Optimised in every preset, without debug information and unsanitized, as a system library would
# be: the sanitizers check our code, and the tests spend much of their time inside SQLite.
target_compile_options(tessarine_sqlite PRIVATE -O2 -g0)
target_link_libraries(tessarine_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
