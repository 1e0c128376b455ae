# agent_library(<name> [INTERFACE] [SOURCES <files...>] [LINKS <libs...>])
#
# The library of the current folder (one folder, one library; a folder may
# add a test helper library beside it). Our includes are written from the
# repository root ("platform/env/env.h"), so the source root is never an
# include directory. Instead each library gets an include root of its own in
# the build tree that holds just its folder, as a symbolic link under the
# folder's path from the repository root:
#
#   build/include/agent_env/platform/env -> <source>/platform/env
#
# That root is the library's PUBLIC include directory, so a file sees the
# headers of its own folder and of the libraries it links (directly or
# through their PUBLIC links), and an include of any other folder fails to
# compile. LINKS are PUBLIC: a library's headers may use what it links.
function(agent_library name)
  cmake_parse_arguments(L "INTERFACE" "" "SOURCES;LINKS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "agent_library(${name}): unexpected ${L_UNPARSED_ARGUMENTS}")
  endif()
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${dir} SYMBOLIC)

  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${L_LINKS})
  else()
    # Built only for the programs and tests that link it: a build with the
    # tests and benchmarks off compiles just what the shipped programs use.
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${L_LINKS})
  endif()
  set_property(TARGET ${name} PROPERTY AGENT_DIR ${dir})
  set_property(TARGET ${name} PROPERTY AGENT_LINKS ${L_LINKS})
  set_property(GLOBAL APPEND PROPERTY AGENT_LIBRARIES ${name})
endfunction()

# agent_program(<name> SOURCES <files...> LINKS <libs...>): one of the
# shipped programs. It sees the headers of the libraries it links, and its
# links count in agent_check_layers like a library's.
function(agent_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LINKS" ${ARGN})
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LINKS})
  set_property(TARGET ${name} PROPERTY AGENT_DIR ${dir})
  set_property(TARGET ${name} PROPERTY AGENT_LINKS ${P_LINKS})
  set_property(GLOBAL APPEND PROPERTY AGENT_PROGRAMS ${name})
endfunction()

# Layer rules of the folders, checked once every folder has been added:
#  - a library under platform/ links only libraries under platform/: the
#    platform layers know nothing of the agent;
#  - the folders of our libraries and programs, joined by their links, have
#    no cycle (static libraries may link each other in a circle, which CMake
#    accepts, so this would go unnoticed otherwise).
# Tests, fuzz targets and benchmarks are not counted: they sit on top.
function(agent_check_layers)
  get_property(libraries GLOBAL PROPERTY AGENT_LIBRARIES)
  get_property(programs GLOBAL PROPERTY AGENT_PROGRAMS)
  set(folders "")
  foreach(target IN LISTS libraries programs)
    get_property(dir TARGET ${target} PROPERTY AGENT_DIR)
    get_property(links TARGET ${target} PROPERTY AGENT_LINKS)
    list(APPEND folders ${dir})
    foreach(link IN LISTS links)
      if(NOT link IN_LIST libraries)
        continue()  # a library of the system
      endif()
      get_property(link_dir TARGET ${link} PROPERTY AGENT_DIR)
      if(dir MATCHES "^platform/" AND NOT link_dir MATCHES "^platform/")
        message(FATAL_ERROR
            "layering: ${target} (${dir}) links ${link} (${link_dir}); platform/ knows nothing of the agent")
      endif()
      if(NOT link_dir STREQUAL dir)
        string(MAKE_C_IDENTIFIER "${dir}" key)
        set_property(GLOBAL APPEND PROPERTY AGENT_USES_${key} ${link_dir})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(dir IN LISTS folders)
    _agent_visit_folder(${dir} "")
  endforeach()
endfunction()

# Depth-first walk of the folder graph from `dir`; `path` is the chain of
# folders that led here.
function(_agent_visit_folder dir path)
  string(MAKE_C_IDENTIFIER "${dir}" key)
  get_property(done GLOBAL PROPERTY AGENT_VISITED_${key})
  if(done)
    return()
  endif()
  if(dir IN_LIST path)
    list(APPEND path ${dir})
    list(JOIN path " -> " chain)
    message(FATAL_ERROR "layering: the folders link each other in a circle: ${chain}")
  endif()
  list(APPEND path ${dir})
  get_property(uses GLOBAL PROPERTY AGENT_USES_${key})
  list(REMOVE_DUPLICATES uses)
  foreach(next IN LISTS uses)
    _agent_visit_folder(${next} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY AGENT_VISITED_${key} TRUE)
endfunction()

# agent_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#            [TIMEOUT <seconds>])
#
# One GoogleTest executable per library; every test case is registered with
# CTest and carries the given labels ("unit" when none are given). Labels in
# use: unit (fast, no servers), server (starts real servers: slapd, HTTPS,
# Go peer), e2e (runs the shipped binary in namespaces), load (many peers at
# once), fault (the fault and crash sweeps over the agent's file work), long
# (minutes; not in the default run).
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
set(AGENT_TEST_TIMEOUT_fault 180)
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

# agent_go_program(<target> <folder> <output variable>): the Go program in
# <folder> (one main package, the standard library alone), built offline with
# the system's Go (GO_EXECUTABLE) into the same folder of the build tree by
# the custom target <target>. Sets the variable to the program's path, or to
# "" when no Go toolchain was found (no target then).
function(agent_go_program target folder out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(NOT GO_EXECUTABLE)
    return()
  endif()
  get_filename_component(name ${folder} NAME)
  set(output ${CMAKE_BINARY_DIR}/${folder}/${name})
  set(go_home ${CMAKE_BINARY_DIR}/go-home)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.go)
  add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPROXY=off CGO_ENABLED=0
              GOCACHE=${go_home}/cache GOPATH=${go_home}/path HOME=${go_home}
              ${GO_EXECUTABLE} build -o ${output} .
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder}
      DEPENDS ${sources}
      COMMENT "Building the Go program ${folder}")
  add_custom_target(${target} DEPENDS ${output})
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()

# agent_use_go_peer(<target>): the target finds the Go net/rpc peer's path
# in GOCLIENT (empty when Go is missing: the tests that need it fail with
# that said) and, when the peer is built, builds after it.
function(agent_use_go_peer target)
  if(NOT TARGET ${target})
    return()
  endif()
  target_compile_definitions(${target} PRIVATE GOCLIENT="${NETRPC_GOCLIENT}")
  if(TARGET netrpc_goclient)
    add_dependencies(${target} netrpc_goclient)
  endif()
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
