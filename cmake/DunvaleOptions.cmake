# Warnings, sanitizers and the test helper shared by every folder.
option(DUNVALE_WERROR "Treat warnings as errors" OFF)
set(DUNVALE_SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined or thread)")

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(DUNVALE_WERROR)
  add_compile_options(-Werror)
endif()
if(DUNVALE_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug information makes this tree's
  # build, the longer of the two, slower still.
  add_compile_options(-fsanitize=${DUNVALE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g1)
  add_link_options(-fsanitize=${DUNVALE_SANITIZE})
endif()

# The card test bench (tools/cardemu/bench): its state, pid files and logs live in the build tree.
set(DUNVALE_BENCH_DIR ${CMAKE_BINARY_DIR}/bench)
set(DUNVALE_BENCH_SH ${CMAKE_SOURCE_DIR}/tools/cardemu/bench/bench.sh)

# Test sources are large tables that need no optimisation and only line tables for
# backtraces; this cuts their compile time to a third, and they are most of a tree's build.
# With the sanitizers, -O1 makes GCC warn of uninitialised members inside libstdc++
# (std::regex, std::function) that are not.
function(dunvale_test_compile_options target)
  target_compile_options(${target} PRIVATE -O1 -g1)
  if(DUNVALE_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# dunvale_add_test(NAME <target> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [FIXTURES ...])
# One GoogleTest executable; every test case becomes a CTest test.
function(dunvale_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;FIXTURES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  dunvale_test_compile_options(${T_NAME})
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
    ENVIRONMENT "DUNVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# dunvale_add_pcsc_test: a test that needs pcscd with vpcd's virtual readers. It takes the
# "pcscd" resource lock and requires the "pcscd" fixture, which starts pcscd once per ctest run
# when none runs (tools/cardemu/CMakeLists.txt).
#   dunvale_add_pcsc_test(NAME <target> SOURCES <files...> [LIBS ...] [LABELS ...])
#     A GoogleTest executable linked with cardemu_testing (CardEmu::Bench::PcscBenchTest); each
#     test case becomes a CTest test.
#   dunvale_add_pcsc_test(NAME <test> COMMAND <program> [args...] [WITH_CARD [CARD_ARGS <args...>]] [LABELS ...])
#     A command; WITH_CARD runs dunvale-cardemu (with CARD_ARGS, e.g. --reader 1 --t0) for its
#     duration and waits until pcscd shows the card before the command starts.
# LABELS defaults to "pcsc"; give "external" for tests that drive outside programs.
function(dunvale_add_pcsc_test)
  cmake_parse_arguments(P "WITH_CARD" "NAME" "SOURCES;LIBS;LABELS;COMMAND;CARD_ARGS" ${ARGN})
  if(NOT P_LABELS)
    set(P_LABELS pcsc)
  endif()
  if(P_SOURCES)
    dunvale_add_test(NAME ${P_NAME} SOURCES ${P_SOURCES} LIBS ${P_LIBS} cardemu_testing
      LABELS ${P_LABELS} RESOURCE_LOCK pcscd FIXTURES pcscd)
  elseif(P_COMMAND)
    if(P_WITH_CARD)
      set(P_COMMAND ${DUNVALE_BENCH_SH} --dir ${DUNVALE_BENCH_DIR} with-card ${P_CARD_ARGS} -- ${P_COMMAND})
    endif()
    add_test(NAME ${P_NAME} COMMAND ${P_COMMAND})
    set_tests_properties(${P_NAME} PROPERTIES LABELS "${P_LABELS}" RESOURCE_LOCK pcscd
      FIXTURES_REQUIRED pcscd ENVIRONMENT "DUNVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  else()
    message(FATAL_ERROR "dunvale_add_pcsc_test(${P_NAME}): SOURCES or COMMAND needed")
  endif()
endfunction()

# dunvale_add_own_pcscd_test(NAME <target> SOURCES <files...> [LIBS ...]): a test that stops
# and starts pcscd. It runs under scripts/private-bench.sh in mount and network namespaces of
# its own (root only; skipped otherwise), where it starts its own pcscd with vpcd's virtual
# readers; the machine's pcscd and other test runs never see it. One CTest test for the
# whole executable, labelled "pcsc"; it takes no bench lock and no "pcscd" fixture.
function(dunvale_add_own_pcscd_test)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS} cardemu_bench GTest::gtest GTest::gtest_main Threads::Threads)
  dunvale_test_compile_options(${P_NAME})
  add_test(NAME ${P_NAME} COMMAND env -u DUNVALE_PRIVATE_BENCH sh -c
    "[ \"$(id -u)\" -eq 0 ] || { echo 'needs root for its own pcscd: skipped'; exit 77; }; exec \"$0\" \"$@\""
    ${CMAKE_SOURCE_DIR}/scripts/private-bench.sh $<TARGET_FILE:${P_NAME}>)
  # Alone: its checks that no call stalls must not see the load of other tests.
  set_tests_properties(${P_NAME} PROPERTIES LABELS pcsc SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
    ENVIRONMENT "DUNVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# dunvale_glob_tests(LIBS ...): one test executable per tests/*_test.cpp of the
# calling folder, named after the file. Files named *_pcsc_test.cpp use the one
# pcscd of the machine through dunvale_add_pcsc_test (label "pcsc"); files named
# *_ownpcscd_test.cpp run with a pcscd of their own (dunvale_add_own_pcscd_test).
# Files named *_ext_test.cpp drive outside programs: the same, with the label "external".
function(dunvale_glob_tests)
  cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME_WE)
    if(name MATCHES "_ownpcscd_test$")
      dunvale_add_own_pcscd_test(NAME ${name} SOURCES ${f} LIBS ${G_LIBS})
    elseif(name MATCHES "_pcsc_test$")
      dunvale_add_pcsc_test(NAME ${name} SOURCES ${f} LIBS ${G_LIBS} LABELS pcsc)
    elseif(name MATCHES "_ext_test$")
      dunvale_add_pcsc_test(NAME ${name} SOURCES ${f} LIBS ${G_LIBS} LABELS external)
    else()
      dunvale_add_test(NAME ${name} SOURCES ${f} LIBS ${G_LIBS} LABELS unit)
    endif()
  endforeach()
endfunction()
