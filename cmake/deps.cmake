# Third-party dependencies: Debian packages, plus the SQLite amalgamation with
# the Multiple Ciphers codec that scripts/setup.sh fetches and compiles into
# the ignored .deps folder.

option(ZLX_STATIC "Link every program statically: no dynamic loader, no name service" OFF)
if(ZLX_STATIC)
  if(ZLX_SANITIZE OR ZLX_TSAN OR ZLX_FUZZ)
    message(FATAL_ERROR "ZLX_STATIC cannot be combined with sanitizer or fuzz builds")
  endif()
  # Every library from its static archive; the C library's too.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_link_options(-static)
  add_compile_definitions(ZLX_STATIC=1)
  # Debian's PhysicsFS archive is unusable: no archive mounts here.
  set(ZLX_PHYSFS OFF)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(ZLX_ARCH ARM64)
else()
  set(ZLX_ARCH X64)
endif()

if(DEFINED ENV{ZLX_DEPS})
  set(ZLX_DEPS_DIR $ENV{ZLX_DEPS})
else()
  set(ZLX_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps)
endif()
# The headers are shared; cross builds take the library compiled for their
# target from its own folder.
set(ZLX_SQLITE_DIR ${ZLX_DEPS_DIR}/sqlite3mc)
if(CMAKE_CROSSCOMPILING)
  set(ZLX_SQLITE_LIB ${ZLX_DEPS_DIR}/${CMAKE_SYSTEM_PROCESSOR}/sqlite3mc/libsqlite3mc.a)
  set(ZLX_SQLITE_SETUP "scripts/setup.sh static-arm64")
else()
  set(ZLX_SQLITE_LIB ${ZLX_SQLITE_DIR}/libsqlite3mc.a)
  set(ZLX_SQLITE_SETUP "scripts/setup.sh")
endif()
if(NOT EXISTS ${ZLX_SQLITE_LIB})
  message(FATAL_ERROR "SQLite with Multiple Ciphers is missing: run ${ZLX_SQLITE_SETUP}")
endif()
add_library(sqlite3mc STATIC IMPORTED GLOBAL)
set_target_properties(sqlite3mc PROPERTIES
  IMPORTED_LOCATION ${ZLX_SQLITE_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${ZLX_SQLITE_DIR}
  INTERFACE_COMPILE_DEFINITIONS "SQLITE_ENABLE_SESSION;SQLITE_ENABLE_PREUPDATE_HOOK"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;dl")

if(ZLX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
