# agent_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#            [TIMEOUT <seconds>])
#
# One GoogleTest executable per library; every test case is registered with
# CTest and carries the given labels ("unit" when none are given). Labels in
# use: unit (fast, no servers), server (starts real servers: slapd, HTTPS,
# Go peer), e2e (runs the shipped binary in namespaces), load (many peers at
# once), long (minutes; not in the default run).
#
# Each test case gets a CTest time limit from its label (TIMEOUT overrides
# it), far above what it needs but far below the whole run's: a test that
# hangs is killed and reported within a few minutes at most. The tests'
# own deadlines (peers killed, reads given up after seconds) usually fail
# it much sooner, with a message. Sanitizer builds run slower and get three
# times the limit.
set(AGENT_TEST_TIMEOUT_unit 60)
set(AGENT_TEST_TIMEOUT_server 120)
set(AGENT_TEST_TIMEOUT_load 180)
set(AGENT_TEST_TIMEOUT_e2e 240)  # the sandboxed run's own limit is 120 s
set(AGENT_TEST_TIMEOUT_long 900)  # 600 s for the sandboxed run
function(agent_test name)
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 0)
    foreach(label ${T_LABELS})
      if(NOT DEFINED AGENT_TEST_TIMEOUT_${label})
        message(FATAL_ERROR "agent_test(${name}): no time limit for label ${label}")
      endif()
      if(AGENT_TEST_TIMEOUT_${label} GREATER T_TIMEOUT)
        set(T_TIMEOUT ${AGENT_TEST_TIMEOUT_${label}})
      endif()
    endforeach()
  endif()
  if(AGENT_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      AGENT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
endfunction()

# agent_fuzzer(<name> SOURCES <files...> LIBS <libs...>): a libFuzzer target,
# built only with -DAGENT_FUZZ=ON under clang.
function(agent_fuzzer name)
  if(NOT AGENT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY AGENT_FUZZERS ${name})
endfunction()
