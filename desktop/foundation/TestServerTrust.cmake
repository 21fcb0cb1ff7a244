# Whether zedka trusts the authorities of the loopback test enrolment servers, whose keys
# the build itself makes (build/desktop/foundation/ca/keys). A developer tree does, so its
# tests reach those servers; a release build never does, and nothing is installed from a
# build that does. Included at the top of the project, so that a refused configure ends
# before anything is searched; also runs alone (cmake -D... -P this file), printing the
# value, for the tests of these rules.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _zedka_build_type)
if(_zedka_build_type STREQUAL "RELEASE")
  set(_zedka_trust_default OFF)
else()
  set(_zedka_trust_default ON)
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED ZEDKA_TRUST_TEST_SERVERS)
    set(ZEDKA_TRUST_TEST_SERVERS ${_zedka_trust_default})
  endif()
else()
  option(ZEDKA_TRUST_TEST_SERVERS
    "Trust the test enrolment servers' authorities (for their loopback host names only); never in a release"
    ${_zedka_trust_default})
endif()
if(ZEDKA_TRUST_TEST_SERVERS AND _zedka_build_type STREQUAL "RELEASE")
  message(FATAL_ERROR "ZEDKA_TRUST_TEST_SERVERS=ON with CMAKE_BUILD_TYPE=Release: a release build never "
    "trusts the test authorities, whose private keys are in the build tree. Configure with "
    "-DZEDKA_TRUST_TEST_SERVERS=OFF, or use another build type for a developer tree.")
endif()
if(ZEDKA_TRUST_TEST_SERVERS)
  message(NOTICE "WARNING: this build of zedka trusts the test authorities of build/desktop/foundation/ca "
    "for loopback hosts: do not install or ship it (ZEDKA_TRUST_TEST_SERVERS=ON)")
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  message(STATUS "ZEDKA_TRUST_TEST_SERVERS=${ZEDKA_TRUST_TEST_SERVERS}")
endif()
