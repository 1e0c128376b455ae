# agent_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
#
# One GoogleTest executable per library; every test case is registered with
# CTest and carries the given labels ("unit" when none are given). Labels in
# use: unit (fast, no servers), server (starts real servers: slapd, HTTPS,
# Go peer), e2e (runs the shipped binary in namespaces), long (minutes; not in
# the default run).
function(agent_test name)
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      AGENT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
      PROPERTIES LABELS "${T_LABELS}"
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
