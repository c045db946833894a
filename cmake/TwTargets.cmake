# Warnings are errors on our own code only; third-party headers come in as SYSTEM.
function(tw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Parsing the wx headers is much of what compiling a product source costs, so
# the libraries that use wx share one precompiled header (cmake/pch/wx_pch.h),
# compiled once with the libraries' own options. It holds wxBase's common
# headers only: the window code gains as much from it as from one with the
# window classes, which costs more to build and to load than it saves. gcc
# only: clang refuses a precompiled header whose options differ, where gcc
# reads the headers as usual. -DTW_PCH=OFF builds without it, which shows a
# source that leans on it for an include it lacks.
include(CMakeDependentOption)
cmake_dependent_option(TW_PCH "Precompile the wx headers the product libraries share" ON
  "CMAKE_CXX_COMPILER_ID STREQUAL GNU" OFF)
if(TW_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/tw_pch.cpp CONTENT "")
  add_library(tw_pch STATIC ${CMAKE_BINARY_DIR}/pch/tw_pch.cpp)
  target_link_libraries(tw_pch PRIVATE tw::wx_base Threads::Threads)
  tw_warnings(tw_pch)
  target_precompile_headers(tw_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch/wx_pch.h)
endif()

# Whether a library uses the shared precompiled header, decided once its
# directory has set all its options. A library with definitions of its own
# (a log component, say) cannot use it, and a copy of its own costs more than
# its few sources save, so it goes without.
function(tw_library_pch name)
  get_target_property(defs ${name} COMPILE_DEFINITIONS)
  if(NOT defs)
    set_target_properties(${name} PROPERTIES PCH_WARN_INVALID OFF)
    target_precompile_headers(${name} REUSE_FROM tw_pch)
  endif()
endfunction()

# tw_library(name SOURCES ... [DEPS ...]) : one static library per directory.
function(tw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  tw_warnings(${name})
  # A library sees wx through its own deps or through a tw library it uses.
  set(wx OFF)
  foreach(dep IN LISTS A_DEPS A_PRIVATE_DEPS)
    if(dep MATCHES "^tw::wx_")
      set(wx ON)
    elseif(TARGET ${dep})
      get_target_property(dep_wx ${dep} TW_WX)
      if(dep_wx)
        set(wx ON)
      endif()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES TW_WX ${wx})
  if(wx AND TW_PCH)
    # A deferred call expands its arguments when it runs: pass the value.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tw_library_pch ${name})")
  endif()
endfunction()

# The test programs, test peers and benchmarks link with lld where it is
# installed (setup.d/base.txt): their links take about half the CPU time and
# a third of the time they take with the default linker. The delivered
# programs keep the default.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TW_HAVE_LLD)
function(tw_fast_link_here)
  if(TW_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endfunction()

# tw_program(name SOURCES ... [DEPS ...])
function(tw_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  tw_warnings(${name})
endfunction()

set(TW_TEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/tests/support)

# Test programs are most of what a clean build compiles, three times over
# (default, asan, tsan), and a two-core machine has to build them all. Their
# own code needs no optimisation (the code under test keeps its preset's), and
# every one of them parses the same test framework headers, which are
# compiled once (tests/support, tw_test_pch) and reused. A test whose
# definitions differ from the precompiled one's (no wx, say) is not broken by
# it: the compiler then reads the headers as usual, so the warning for an
# unusable precompiled header stays off.
function(tw_test_build_settings name)
  target_compile_options(${name} PRIVATE -O0)
  if(TARGET tw_test_pch)
    set_target_properties(${name} PROPERTIES PCH_WARN_INVALID OFF)
    target_precompile_headers(${name} REUSE_FROM tw_test_pch)
  endif()
endfunction()

# tw_add_test(name SOURCES ... [DEPS ...] [PLAIN_MAIN] [TIMEOUT s] [LABELS ...])
# Unit tests run headless: DISPLAY is unset so nothing reaches a display by accident.
# Without PLAIN_MAIN the test links tw_test_main (wxAppConsole + gtest).
function(tw_add_test name)
  cmake_parse_arguments(A "PLAIN_MAIN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(A_PLAIN_MAIN)
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  else()
    target_link_libraries(${name} PRIVATE ${A_DEPS} tw_test_main)
  endif()
  tw_warnings(${name})
  tw_test_build_settings(${name})
  add_test(NAME ${name} COMMAND ${name})
  tw_test_timeout(A_TIMEOUT ${A_TIMEOUT})
  set_tests_properties(${name} PROPERTIES
    LABELS "unit;${A_LABELS}"
    TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${TW_TEST_SUPPORT_DIR}/../lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# tw_add_gui_test(name SOURCES ... [DEPS ...]) : runs under its own Xvfb.
function(tw_add_gui_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tw_gui_test_main)
  tw_warnings(${name})
  tw_test_build_settings(${name})
  add_test(NAME ${name}
    COMMAND ${TW_TEST_SUPPORT_DIR}/with-xvfb.sh $<TARGET_FILE:${name}>)
  tw_test_timeout(A_TIMEOUT ${A_TIMEOUT})
  set_tests_properties(${name} PROPERTIES
    LABELS "gui;${A_LABELS}"
    TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TW_SCREENS_DIR=${CMAKE_BINARY_DIR}/screens;LSAN_OPTIONS=suppressions=${TW_TEST_SUPPORT_DIR}/../lsan.supp;UBSAN_OPTIONS=print_stacktrace=1;NO_AT_BRIDGE=1")
endfunction()
