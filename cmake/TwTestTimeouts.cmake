# ctest's time limit is there to stop a hung test, never to judge speed: a
# loaded two-core machine runs a slow but healthy test several times slower
# than a quiet one, and a sanitizer slows it again. So a limit is at least
# TW_TEST_MIN_TIMEOUT, and three times its value in a sanitizer build.
# Speed is checked by the benchmarks in bench/.
set(TW_TEST_MIN_TIMEOUT 300 CACHE STRING "Least ctest time limit of a test, in seconds")

# tw_test_timeout(out [seconds]) : the limit for a test that asks for `seconds`.
function(tw_test_timeout out)
  set(s ${TW_TEST_MIN_TIMEOUT})
  if(ARGC GREATER 1 AND ARGV1 GREATER s)
    set(s ${ARGV1})
  endif()
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    math(EXPR s "${s} * 3")
  endif()
  set(${out} ${s} PARENT_SCOPE)
endfunction()

# tw_set_test_timeout(test [seconds]) : sets that limit on a test of this directory.
function(tw_set_test_timeout test)
  tw_test_timeout(s ${ARGN})
  set_tests_properties(${test} PROPERTIES TIMEOUT ${s})
endfunction()
