# Warnings, sanitizers and the test helper shared by every folder.
option(DUNVALE_WERROR "Treat warnings as errors" OFF)
set(DUNVALE_SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined or thread)")

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(DUNVALE_WERROR)
  add_compile_options(-Werror)
endif()
if(DUNVALE_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug information makes this tree's
  # build, the longer of the two, slower still. -Og instead of Debug's -O0 costs about the
  # same to compile and leaves a quarter less instrumented code to run. Optimised, GCC warns of
  # uninitialised members inside libstdc++ (std::regex, std::function) that are not; the
  # normal tree keeps that warning.
  add_compile_options(-fsanitize=${DUNVALE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g1
    $<$<CONFIG:Debug>:-Og> -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${DUNVALE_SANITIZE})
endif()

# lld links a test program in less than half the time ld.bfd takes (debug information,
# a few hundred link steps a tree, most of them at the end of a build where nothing else runs).
# Under the sanitizers it links programs only: the leak checker missed the pointers held in
# the globals of lld-linked shared libraries and reported what they still held as leaked.
option(DUNVALE_LLD "Link with lld when the compiler can" ON)
if(DUNVALE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld DUNVALE_HAVE_LLD)
  if(DUNVALE_HAVE_LLD AND DUNVALE_SANITIZE)
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fuse-ld=lld>)
  elseif(DUNVALE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The card test bench (tools/cardemu/bench): its state, pid files and logs live in the build tree.
set(DUNVALE_BENCH_DIR ${CMAKE_BINARY_DIR}/bench)
set(DUNVALE_BENCH_SH ${CMAKE_SOURCE_DIR}/tools/cardemu/bench/bench.sh)

# Test sources are large tables that need no optimisation and only line tables for
# backtraces; this cuts their compile time to a third, and they are most of a tree's build.
# -Og compiles them in a fifth to a quarter less time than -O1.
# Under the sanitizers, test sources keep the address checks and UBSan's arithmetic checks but
# not its pointer checks (null, alignment, object size, dynamic type, pointer overflow) nor the
# use-after-scope check: these doubled the compile time of the test code (gtest and Qt
# templates), and test programs had half of the sanitizer tree's build. The product's own code
# keeps every check.
set(_DUNVALE_TEST_SANITIZE "")
if(DUNVALE_SANITIZE MATCHES "undefined")
  list(APPEND _DUNVALE_TEST_SANITIZE -fno-sanitize=alignment,null,object-size,vptr,pointer-overflow)
endif()
if(DUNVALE_SANITIZE MATCHES "address")
  list(APPEND _DUNVALE_TEST_SANITIZE -fno-sanitize-address-use-after-scope)
endif()
function(dunvale_test_compile_options target)
  target_compile_options(${target} PRIVATE -Og -g1 ${_DUNVALE_TEST_SANITIZE})
endfunction()

# Test programs. Each test file is an object library named after the file, so that its folder
# gives it libraries, definitions, include folders and dependencies of its own under that name.
# At the end of the folder the files of one kind are linked into one program: same main, labels,
# lock and fixture, and the same start-up (the file-scope flags a file sets through a call, such
# as a private registry, its start-up functions, and the object and shared libraries it links,
# whose start-up runs in every test of a program): a tree has a few dozen link steps (each
# with its test listing) instead of one per file. gtest_discover_tests still makes every case a
# CTest test named Suite.Case.
# A file gets a program of its own when it defines main(), sets a file-scope flag through a
# lambda (a start-up of its own), or its folder sets the property DUNVALE_TEST_ALONE (or
# ENABLE_EXPORTS) on it. The folder may also set DUNVALE_TEST_KIND to keep files apart from the
# others (e.g. ones linked with a hook that acts on every test of a program). Files built from the
# same source (the ASN.1 tests' two library copies) go to different programs.

# Start-up of a test file: its file-scope "bool name = ..." lines and start-up functions, and
# those of the headers it includes from its own folder. <alone> is set when a flag runs a lambda,
# or when the file defines main().
function(_dunvale_test_startup file sig_var alone_var)
  get_filename_component(file ${file} ABSOLUTE)
  get_filename_component(dir ${file} DIRECTORY)
  set(scan ${file})
  file(STRINGS ${file} includes REGEX "^#include \"[^\"]+\"")
  foreach(inc IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${inc}")
    if(EXISTS ${dir}/${inc} AND NOT IS_DIRECTORY ${dir}/${inc})
      list(APPEND scan ${dir}/${inc})
    endif()
  endforeach()
  set(flags "")
  set(alone OFF)
  foreach(f IN LISTS scan)
    file(STRINGS ${f} lines REGEX
      "^((inline +)?(static +)?(const +)?bool +[A-Za-z_][A-Za-z0-9_]* *=|Q_COREAPP_STARTUP_FUNCTION|__attribute__ *\\(\\(constructor)")
    string(REPLACE ";" "," lines "${lines}")
    if(lines MATCHES "bool +[A-Za-z_][A-Za-z0-9_]* *= *\\[")
      set(alone ON)
    endif()
    string(APPEND flags "${lines}|")
  endforeach()
  file(STRINGS ${file} mains REGEX "^int +main *\\(")
  if(mains)
    set(alone ON)
  endif()
  string(REGEX REPLACE "\\|+" "|" flags "${flags}")
  set(${sig_var} "${flags}" PARENT_SCOPE)
  set(${alone_var} ${alone} PARENT_SCOPE)
endfunction()

# _dunvale_test_join(<target> <main> <labels> <lock> <fixtures>): a test file's object library
# joins a program of this folder (made at the folder's end).
function(_dunvale_test_join name main labels lock fixtures)
  set_target_properties(${name} PROPERTIES DUNVALE_TEST_MAIN "${main}" DUNVALE_TEST_LABELS "${labels}"
    DUNVALE_TEST_LOCK "${lock}" DUNVALE_TEST_FIXTURES "${fixtures}")
  set_property(DIRECTORY APPEND PROPERTY DUNVALE_TEST_MEMBERS ${name})
  get_property(scheduled DIRECTORY PROPERTY DUNVALE_TEST_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY DUNVALE_TEST_SCHEDULED ON)
    cmake_language(DEFER CALL _dunvale_test_programs)
  endif()
endfunction()

# Unity builds of test programs: a program's files that compile with the same flags are built
# together, several to a translation unit, in an object library of their own (<program>_unity),
# which the program links instead of them; the files' own targets stay out of the build. Headers
# are parsed once a batch instead of once a file, and test files are most of a tree's build.
# A file whose file-scope names clash with another's (anonymous-namespace or static helpers,
# macros, a "using" that changes a name's meaning) fails to compile in its batch. Rename the
# file-local helper, or keep the file out of the batches, in its folder's CMakeLists.txt:
#   set_source_files_properties(tests/foo_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
option(DUNVALE_UNITY_TESTS "Compile a test program's files several to a translation unit" ON)
# Files per translation unit: larger batches cost less in all, smaller ones leave more steps to
# run side by side. Sixteen window test files with the sanitizer flags took 180 s of CPU one by
# one, 74 s four to a unit and 57 s eight to a unit.
set(DUNVALE_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per translation unit of a unity build")

# What makes two files' compilation differ: their target's properties (usage requirements of the
# libraries they link come through LINK_LIBRARIES).
set(_DUNVALE_UNITY_PROPERTIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
  COMPILE_FLAGS LINK_LIBRARIES AUTOMOC AUTOUIC AUTORCC AUTOMOC_MOC_OPTIONS AUTOMOC_MACRO_NAMES
  AUTOUIC_OPTIONS AUTOUIC_SEARCH_PATHS AUTORCC_OPTIONS AUTOGEN_TARGET_DEPENDS PRECOMPILE_HEADERS
  PRECOMPILE_HEADERS_REUSE_FROM CXX_STANDARD CXX_STANDARD_REQUIRED CXX_EXTENSIONS C_STANDARD
  POSITION_INDEPENDENT_CODE CXX_VISIBILITY_PRESET C_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN
  INTERPROCEDURAL_OPTIMIZATION CXX_COMPILER_LAUNCHER C_COMPILER_LAUNCHER CXX_CLANG_TIDY
  UNITY_BUILD UNITY_BUILD_CODE_BEFORE_INCLUDE UNITY_BUILD_CODE_AFTER_INCLUDE)

# _dunvale_test_unity(<program> <members> <out_var>): the targets the program links instead of
# <members>: one unity object library per set of two or more members with the same flags, and
# the members that match no other.
function(_dunvale_test_unity program members out_var)
  if(NOT DUNVALE_UNITY_TESTS)
    set(${out_var} ${members} PARENT_SCOPE)
    return()
  endif()
  set(sigs "")
  foreach(m IN LISTS members)
    set(sig "")
    foreach(p IN LISTS _DUNVALE_UNITY_PROPERTIES)
      get_property(is_set TARGET ${m} PROPERTY ${p} SET)
      get_property(v TARGET ${m} PROPERTY ${p})
      string(APPEND sig "${p}=${is_set}:${v}\n")
    endforeach()
    string(MD5 sig "${sig}")
    if(NOT sig IN_LIST sigs)
      list(APPEND sigs ${sig})
      set(first_${sig} ${m})
    endif()
    list(APPEND members_${sig} ${m})
  endforeach()
  set(out "")
  set(n 1)
  foreach(sig IN LISTS sigs)
    list(LENGTH members_${sig} count)
    if(count LESS 2)
      list(APPEND out ${members_${sig}})
      continue()
    endif()
    set(unity ${program}_unity)
    if(n GREATER 1)
      set(unity ${program}_unity${n})
    endif()
    math(EXPR n "${n} + 1")
    set(sources "")
    set(deps "")
    foreach(m IN LISTS members_${sig})
      get_target_property(s ${m} SOURCES)
      list(APPEND sources ${s})
      get_target_property(d ${m} MANUALLY_ADDED_DEPENDENCIES)
      if(d)
        list(APPEND deps ${d})
      endif()
      set_target_properties(${m} PROPERTIES EXCLUDE_FROM_ALL ON)
    endforeach()
    add_library(${unity} OBJECT ${sources})
    set(first ${first_${sig}})
    # Those not set keep their defaults, which the members took from the same folder.
    foreach(p IN LISTS _DUNVALE_UNITY_PROPERTIES)
      get_property(is_set TARGET ${first} PROPERTY ${p} SET)
      if(is_set)
        get_property(v TARGET ${first} PROPERTY ${p})
        set_property(TARGET ${unity} PROPERTY ${p} "${v}")
      endif()
    endforeach()
    set_target_properties(${unity} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${DUNVALE_UNITY_TESTS_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes the included files for headers and warns that a test class derives from a
      # fixture in an anonymous namespace; they are still one translation unit's own.
      target_compile_options(${unity} PRIVATE -Wno-subobject-linkage)
    endif()
    if(deps)
      list(REMOVE_DUPLICATES deps)
      add_dependencies(${unity} ${deps})
    endif()
    list(APPEND out ${unity})
  endforeach()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# One program of the given test files' object libraries: they pass on their own libraries, and
# object libraries among those are linked here, since their objects reach direct users only.
function(_dunvale_test_program program members labels lock fixtures)
  add_executable(${program})
  # Its files' Qt code is generated in their own targets; the program has none of its own.
  set_target_properties(${program} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  # A program starts once for each of its cases. At a fixed address the loader has none of its
  # relocations to apply, which was about a third of a sanitizer test program's start.
  target_link_options(${program} PRIVATE -no-pie)
  _dunvale_test_unity(${program} "${members}" objects)
  target_link_libraries(${program} PRIVATE ${objects})
  target_sources(${program} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/TestRuntimeDir.cpp)
  foreach(m IN LISTS members)
    get_target_property(libs ${m} LINK_LIBRARIES)
    if(libs)
      target_link_libraries(${program} PRIVATE ${libs})
    endif()
    get_target_property(exports ${m} ENABLE_EXPORTS)
    if(exports)
      set_target_properties(${program} PROPERTIES ENABLE_EXPORTS ON)
    endif()
    set_target_properties(${m} PROPERTIES DUNVALE_TEST_PROGRAM ${program})
  endforeach()
  # A file may need longer than ctest's default (DUNVALE_TEST_TIMEOUT, seconds): the longest counts.
  set(timeout 0)
  foreach(m IN LISTS members)
    get_target_property(t ${m} DUNVALE_TEST_TIMEOUT)
    if(t AND t GREATER timeout)
      set(timeout ${t})
    endif()
  endforeach()
  set(props "")
  if(timeout)
    list(APPEND props TIMEOUT ${timeout})
  endif()
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(lock)
    list(APPEND props RESOURCE_LOCK "${lock}")
  endif()
  if(fixtures)
    list(APPEND props FIXTURES_REQUIRED "${fixtures}")
  endif()
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
    ENVIRONMENT "DUNVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Run at the end of a folder that added test files: its programs, named <folder>_<labels>_tests
# (a number after the labels when several share them), and <file>_alone.
function(_dunvale_test_programs)
  file(RELATIVE_PATH slug ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" slug "${slug}")
  get_property(members DIRECTORY PROPERTY DUNVALE_TEST_MEMBERS)
  set(groups "")
  foreach(m IN LISTS members)
    get_target_property(main ${m} DUNVALE_TEST_MAIN)
    get_target_property(labels ${m} DUNVALE_TEST_LABELS)
    get_target_property(lock ${m} DUNVALE_TEST_LOCK)
    get_target_property(fixtures ${m} DUNVALE_TEST_FIXTURES)
    get_target_property(kind ${m} DUNVALE_TEST_KIND)
    get_target_property(alone ${m} DUNVALE_TEST_ALONE)
    get_target_property(exports ${m} ENABLE_EXPORTS)
    get_target_property(sources ${m} SOURCES)
    set(sig "")
    foreach(f IN LISTS sources)
      _dunvale_test_startup(${f} f_sig f_alone)
      string(APPEND sig "${f_sig}")
      if(f_alone)
        set(alone ON)
      endif()
    endforeach()
    # A sanitizer tree does not run the tests that drive outside programs.
    if(DUNVALE_SANITIZE AND "external" IN_LIST labels)
      set_target_properties(${m} PROPERTIES EXCLUDE_FROM_ALL ON)
      continue()
    endif()
    if(alone OR exports)
      _dunvale_test_program(${m}_alone ${m} "${labels}" "${lock}" "${fixtures}")
      continue()
    endif()
    # Object libraries are linked whole, and they and shared libraries run their start-up (the
    # frame's registrars, for one) in every test of the program: files that link different ones
    # go to different programs. A static library only gives what a file uses.
    get_target_property(libs ${m} LINK_LIBRARIES)
    set(whole "")
    foreach(lib IN LISTS libs)
      if(TARGET ${lib})
        get_target_property(type ${lib} TYPE)
        get_target_property(imported ${lib} IMPORTED)
        if(type MATCHES "^(OBJECT|SHARED)_LIBRARY$" AND NOT imported)
          list(APPEND whole ${lib})
        endif()
      endif()
    endforeach()
    list(SORT whole)
    list(REMOVE_DUPLICATES whole)
    string(MD5 group "${main}#${labels}#${lock}#${fixtures}#${kind}#${sig}#${whole}")
    string(SUBSTRING ${group} 0 12 group)
    set(base ${group})
    set(n 1)
    while(TRUE)
      set(clash OFF)
      foreach(f IN LISTS sources)
        if(f IN_LIST sources_${group})
          set(clash ON)
        endif()
      endforeach()
      if(NOT clash)
        break()
      endif()
      math(EXPR n "${n} + 1")
      set(group ${base}_${n})
    endwhile()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(labels_${group} "${labels}")
      set(lock_${group} "${lock}")
      set(fixtures_${group} "${fixtures}")
    endif()
    list(APPEND members_${group} ${m})
    list(APPEND sources_${group} ${sources})
  endforeach()
  foreach(group IN LISTS groups)
    string(REPLACE ";" "_" name "${slug}_${labels_${group}}")
    set(program ${name}_tests)
    set(n 1)
    while(TARGET ${program})
      math(EXPR n "${n} + 1")
      set(program ${name}${n}_tests)
    endwhile()
    _dunvale_test_program(${program} "${members_${group}}" "${labels_${group}}" "${lock_${group}}"
      "${fixtures_${group}}")
  endforeach()
endfunction()

# dunvale_add_test(NAME <target> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [FIXTURES ...])
# A GoogleTest file (see above: it joins the folder's program of its kind); every test case becomes
# a CTest test.
function(dunvale_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;FIXTURES" ${ARGN})
  add_library(${T_NAME} OBJECT ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  dunvale_test_compile_options(${T_NAME})
  _dunvale_test_join(${T_NAME} gtest "${T_LABELS}" "${T_RESOURCE_LOCK}" "${T_FIXTURES}")
endfunction()

# dunvale_add_pcsc_test: a test that needs pcscd with vpcd's virtual readers. It takes the
# "pcscd" resource lock and requires the "pcscd" fixture, which starts pcscd once per ctest run
# when none runs (tools/cardemu/CMakeLists.txt).
#   dunvale_add_pcsc_test(NAME <target> SOURCES <files...> [LIBS ...] [LABELS ...])
#     A GoogleTest file linked with cardemu_testing (CardEmu::Bench::PcscBenchTest), joined to its
#     folder's program of its kind (dunvale_add_test); each test case becomes a CTest test.
#   dunvale_add_pcsc_test(NAME <test> COMMAND <program> [args...] [WITH_CARD [CARD_ARGS <args...>]] [LABELS ...])
#     A command; WITH_CARD runs dunvale-cardemu (with CARD_ARGS, e.g. --reader 1 --t0) for its
#     duration and waits until pcscd shows the card before the command starts.
# LABELS defaults to "pcsc"; give "external" for tests that drive outside programs (a sanitizer
# tree has neither these tests nor their programs).
function(dunvale_add_pcsc_test)
  cmake_parse_arguments(P "WITH_CARD" "NAME" "SOURCES;LIBS;LABELS;COMMAND;CARD_ARGS" ${ARGN})
  if(NOT P_LABELS)
    set(P_LABELS pcsc)
  endif()
  if(P_SOURCES)
    dunvale_add_test(NAME ${P_NAME} SOURCES ${P_SOURCES} LIBS ${P_LIBS} cardemu_testing
      LABELS ${P_LABELS} RESOURCE_LOCK pcscd FIXTURES pcscd)
  elseif(P_COMMAND)
    # A sanitizer tree does not run the tests that drive outside programs.
    if(DUNVALE_SANITIZE AND "external" IN_LIST P_LABELS)
      return()
    endif()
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
  add_executable(${P_NAME} ${P_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/TestRuntimeDir.cpp)
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS} cardemu_bench GTest::gtest GTest::gtest_main Threads::Threads)
  dunvale_test_compile_options(${P_NAME})
  add_test(NAME ${P_NAME} COMMAND env -u DUNVALE_PRIVATE_BENCH sh -c
    "[ \"$(id -u)\" -eq 0 ] || { echo 'needs root for its own pcscd: skipped'; exit 77; }; exec \"$0\" \"$@\""
    ${CMAKE_SOURCE_DIR}/scripts/private-bench.sh $<TARGET_FILE:${P_NAME}>)
  # Alone: its checks that no call stalls must not see the load of other tests.
  set_tests_properties(${P_NAME} PROPERTIES LABELS pcsc SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
    ENVIRONMENT "DUNVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# dunvale_glob_tests(LIBS ...): a test file per tests/*_test.cpp of the calling
# folder, its target named after the file (dunvale_add_test). Files named *_pcsc_test.cpp use the one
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
