# Project helpers: one static library per source folder, one test program
# per library.

set(ZLX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# zlx_library(<name> [DEPS <targets...>] [EXCLUDE <files...>])
# Builds every .c/.cpp below the calling folder, except the files named
# after EXCLUDE (relative to the folder), into the static library <name>.
# Headers are included as "libpal/...", "liblog/...", "zlxd/...".
function(zlx_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(f ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(NOT srcs)
    # A library folder that has no sources yet still gives its include path.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src/lib ${CMAKE_SOURCE_DIR}/src/opt/zlx)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib ${CMAKE_SOURCE_DIR}/src/opt/zlx)
  target_compile_options(${name} PRIVATE ${ZLX_WARNINGS})
  target_compile_definitions(${name} PUBLIC ZLX_ARCH_${ZLX_ARCH})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# The test programs' own sources: they compile in half the time
# unoptimised with line tables only (-g1, enough for backtraces and
# sanitizer reports), and share one precompiled header of the test
# framework. The
# code under test keeps the build type's flags; how the test code is
# optimised changes nothing of what the tests check. The header is made by
# the target zlx_test_pch (tests/CMakeLists.txt).
set(ZLX_TEST_OPTIONS -O0 -g1)

# zlx_test_program(<target>): the compile flags, precompiled header and
# emulator every test program shares.
function(zlx_test_program exe)
  target_compile_options(${exe} PRIVATE ${ZLX_WARNINGS} ${ZLX_TEST_OPTIONS})
  target_precompile_headers(${exe} REUSE_FROM zlx_test_pch)
  if(ZLX_TEST_EMULATOR_CMD)
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${ZLX_TEST_EMULATOR_CMD}")
  endif()
endfunction()

# zlx_test(<library> [DEPS <targets...>])
# One GoogleTest program per library from tests/<library>/*.cpp; its tests
# carry the label <library> (ctest -L / -LE pick programs).
function(zlx_test lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe test_${lib})
  add_executable(${exe} ${srcs})
  zlx_test_program(${exe})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
      ZLX_TEST_SRC_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      ZLX_BIN_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${ZLX_TEST_DISCOVERY_TIMEOUT}
                       PROPERTIES TIMEOUT ${ZLX_TEST_TIMEOUT} ENVIRONMENT "${ZLX_TEST_ENV}"
                                  LABELS ${lib})
endfunction()

# The test programs of a cross build run through CMake's emulator
# (CMAKE_CROSSCOMPILING_EMULATOR): CTest starts them through it, by way of
# tests/run_emulated.py (which makes the test process a child subreaper
# first, as the tests of daemons need), and the tests find the emulator's
# command in ZLX_TEST_EMULATOR for the build's programs that they start
# themselves (tests/common/emulator.h). Emulated tests get longer time
# limits.
# The launcher runs once per test case, so its interpreter is the system's
# own, started without the site packages: a version manager's python3 on
# the PATH (a shell script that picks the interpreter) cost half a second
# per case, as much as the case itself under emulation.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZLX_HOST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT ZLX_HOST_PYTHON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(ZLX_HOST_PYTHON ${Python3_EXECUTABLE})
  endif()
  set(ZLX_TEST_EMULATOR_CMD ${ZLX_HOST_PYTHON} -S ${CMAKE_SOURCE_DIR}/tests/run_emulated.py
      ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _zlx_emulator)
  set(ZLX_TEST_ENV "ZLX_TEST_EMULATOR=${_zlx_emulator}")
  set(ZLX_TEST_TIMEOUT 600)
  set(ZLX_TEST_DISCOVERY_TIMEOUT 300)
else()
  set(ZLX_TEST_ENV "ZLX_TEST_EMULATOR=")
  set(ZLX_TEST_TIMEOUT 120)
  set(ZLX_TEST_DISCOVERY_TIMEOUT 60)
endif()
