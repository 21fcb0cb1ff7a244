# Warnings, sanitizers and the test helper shared by every folder.
option(DUNVALE_WERROR "Treat warnings as errors" OFF)
set(DUNVALE_SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined or thread)")

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(DUNVALE_WERROR)
  add_compile_options(-Werror)
endif()
if(DUNVALE_SANITIZE)
  add_compile_options(-fsanitize=${DUNVALE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${DUNVALE_SANITIZE})
endif()

# dunvale_add_test(NAME <target> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...])
# One GoogleTest executable; every test case becomes a CTest test.
function(dunvale_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
    ENVIRONMENT "DUNVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# dunvale_glob_tests(LIBS ...): one test executable per tests/*_test.cpp of the
# calling folder, named after the file. Files named *_pcsc_test.cpp use the one
# pcscd of the machine: they take the "pcscd" resource lock and the label "pcsc".
# Files named *_ext_test.cpp drive outside programs: label "external".
function(dunvale_glob_tests)
  cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME_WE)
    set(labels unit)
    set(lock "")
    if(name MATCHES "_pcsc_test$")
      set(labels pcsc)
      set(lock pcscd)
    elseif(name MATCHES "_ext_test$")
      set(labels external)
      set(lock pcscd)
    endif()
    dunvale_add_test(NAME ${name} SOURCES ${f} LIBS ${G_LIBS} LABELS ${labels} RESOURCE_LOCK ${lock})
  endforeach()
endfunction()
