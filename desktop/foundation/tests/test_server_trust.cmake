# The rules of ZEDKA_TRUST_TEST_SERVERS, at configure time:
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DGENERATOR=... -P test_server_trust.cmake
# A release configure of the project with the option ON fails and says why; each row of
# the option's module gives its value and warns, in one line, exactly when it is ON.
cmake_minimum_required(VERSION 3.22)
set(module ${SOURCE_DIR}/desktop/foundation/TestServerTrust.cmake)
set(failures "")

file(REMOVE_RECURSE ${SCRATCH_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release -DZEDKA_TRUST_TEST_SERVERS=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${SCRATCH_DIR})
if(rc EQUAL 0)
  string(APPEND failures "a Release configure with ZEDKA_TRUST_TEST_SERVERS=ON succeeded\n")
elseif(NOT err MATCHES "ZEDKA_TRUST_TEST_SERVERS=ON with CMAKE_BUILD_TYPE=Release")
  string(APPEND failures "a Release configure with ZEDKA_TRUST_TEST_SERVERS=ON failed without saying why:\n${err}\n")
endif()

# build type | option given ("" for none) | refused | value | warning line
set(rows
  "Release||NO|OFF|NO"
  "release||NO|OFF|NO"
  "Release|OFF|NO|OFF|NO"
  "Release|ON|YES||NO"
  "RELEASE|ON|YES||NO"
  "RelWithDebInfo||NO|ON|YES"
  "Debug||NO|ON|YES"
  "Debug|OFF|NO|OFF|NO"
  "MinSizeRel|ON|NO|ON|YES")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 type)
  list(GET fields 1 given)
  list(GET fields 2 refused)
  list(GET fields 3 value)
  list(GET fields 4 warns)
  set(args -DCMAKE_BUILD_TYPE=${type})
  if(NOT given STREQUAL "")
    list(APPEND args -DZEDKA_TRUST_TEST_SERVERS=${given})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} -P ${module}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(refused AND rc EQUAL 0)
    string(APPEND failures "${row}: not refused\n")
  elseif(NOT refused AND NOT rc EQUAL 0)
    string(APPEND failures "${row}: refused: ${err}\n")
  elseif(NOT refused AND NOT out MATCHES "ZEDKA_TRUST_TEST_SERVERS=${value}\n")
    string(APPEND failures "${row}: not ${value}: ${out}\n")
  endif()
  string(REPLACE ";" "," err "${err}")
  string(REGEX MATCHALL "WARNING: [^\n]*trusts the test authorities[^\n]*\n" warnings "${err}")
  list(LENGTH warnings count)
  if(warns AND NOT count EQUAL 1)
    string(APPEND failures "${row}: ${count} warning lines instead of one: ${err}\n")
  elseif(NOT warns AND NOT count EQUAL 0)
    string(APPEND failures "${row}: warns: ${err}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
