# Third-party dependencies: Debian packages, plus the SQLite amalgamation with
# the Multiple Ciphers codec that scripts/setup.sh fetches and compiles into
# the ignored .deps folder.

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
set(ZLX_SQLITE_DIR ${ZLX_DEPS_DIR}/sqlite3mc)
if(NOT EXISTS ${ZLX_SQLITE_DIR}/libsqlite3mc.a)
  message(FATAL_ERROR "SQLite with Multiple Ciphers is missing: run scripts/setup.sh")
endif()
add_library(sqlite3mc STATIC IMPORTED GLOBAL)
set_target_properties(sqlite3mc PROPERTIES
  IMPORTED_LOCATION ${ZLX_SQLITE_DIR}/libsqlite3mc.a
  INTERFACE_INCLUDE_DIRECTORIES ${ZLX_SQLITE_DIR}
  INTERFACE_COMPILE_DEFINITIONS "SQLITE_ENABLE_SESSION;SQLITE_ENABLE_PREUPDATE_HOOK"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;dl")

if(ZLX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
