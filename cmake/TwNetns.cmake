# tw_add_netns_test(name SOURCES ... [DEPS ...] [PLAIN_MAIN] [GUI] [NO_GATEWAY] [IPV6] [NAT]
#                   [GATEWAY_ARGS ...] [TIMEOUT s])
# NO_GATEWAY starts no fake gateway (the test starts its own programs in the
# second namespace); IPV6 adds the IPv6 pair of with-netns.sh --ipv6; NAT puts
# the masquerading router of with-netns.sh --nat between the two.
# GUI gives the test an X server; with PLAIN_MAIN as well, the test makes no
# toolkit application of its own (it drives a program through X).
# A test that runs inside network namespaces of its own, with the fake gateway
# in a second namespace (tests/support/with-netns.sh). GUI tests get their X
# server inside the namespace too: an X server's abstract socket cannot be
# reached from another network namespace. Without root the test is reported
# as skipped (exit code 77).
function(tw_add_netns_test name)
  cmake_parse_arguments(A "PLAIN_MAIN;GUI;NO_GATEWAY;IPV6;NAT" "TIMEOUT" "SOURCES;DEPS;GATEWAY_ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(A_PLAIN_MAIN)
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  elseif(A_GUI)
    target_link_libraries(${name} PRIVATE ${A_DEPS} tw_gui_test_main)
  else()
    target_link_libraries(${name} PRIVATE ${A_DEPS} tw_test_main)
  endif()
  tw_warnings(${name})
  tw_test_build_settings(${name})
  set(netns_args ${A_GATEWAY_ARGS})
  if(A_NO_GATEWAY)
    list(PREPEND netns_args --no-gateway)
  else()
    add_dependencies(${name} fake_gateway)
  endif()
  if(A_IPV6)
    list(PREPEND netns_args --ipv6)
  endif()
  if(A_NAT)
    list(PREPEND netns_args --nat)
  endif()
  set(cmd ${TW_TEST_SUPPORT_DIR}/with-netns.sh ${netns_args} --)
  set(labels netns)
  set(env "NK_FAKE_GATEWAY=$<TARGET_FILE:fake_gateway>"
          "LSAN_OPTIONS=suppressions=${TW_TEST_SUPPORT_DIR}/../lsan.supp"
          "UBSAN_OPTIONS=print_stacktrace=1")
  if(A_GUI)
    list(APPEND cmd ${TW_TEST_SUPPORT_DIR}/with-xvfb.sh)
    list(APPEND labels gui)
    list(APPEND env "TW_SCREENS_DIR=${CMAKE_BINARY_DIR}/screens" "NO_AT_BRIDGE=1" "LANG=C.UTF-8")
  endif()
  add_test(NAME ${name} COMMAND ${cmd} $<TARGET_FILE:${name}>)
  tw_test_timeout(A_TIMEOUT ${A_TIMEOUT})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${A_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${env}")
  if(NOT A_GUI)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
  endif()
endfunction()
