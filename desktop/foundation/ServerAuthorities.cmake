# The production authorities of the enrolment servers come from whoever deploys
# zedka, never from keys a build makes. zedka_server_authorities(DIR OUT) checks
# every file of DIR and sets OUT to its bundle entries, NAME=PATH; anything that
# is not one CA certificate under a production name stops the configure step,
# naming the file.
set(ZEDKA_PRODUCTION_CA_NAMES ca-chain.pem ca-chain_.pem management_ca-kreno-prod.pem
  management_ca_ulvad-eea-prod.pem management_ca_ulvad-icp-prod.pem)

function(zedka_server_authorities dir out)
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "ZEDKA_SERVER_CA_DIR: ${dir} is not a folder")
  endif()
  find_program(ZEDKA_OPENSSL_PROGRAM openssl)
  if(NOT ZEDKA_OPENSSL_PROGRAM)
    message(FATAL_ERROR "ZEDKA_SERVER_CA_DIR: the openssl program is needed to check ${dir}")
  endif()
  # In a project, re-globbed at every build and each file watched, so that a file
  # added or changed later is checked too.
  set(watch "")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(watch CONFIGURE_DEPENDS)
  endif()
  file(GLOB files LIST_DIRECTORIES true ${watch} "${dir}/*" "${dir}/.*")
  if(NOT files)
    message(FATAL_ERROR "ZEDKA_SERVER_CA_DIR: ${dir} holds no certificate")
  endif()
  list(JOIN ZEDKA_PRODUCTION_CA_NAMES ", " names)
  set(entries "")
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    list(FIND ZEDKA_PRODUCTION_CA_NAMES "${name}" known)
    if(known EQUAL -1)
      message(FATAL_ERROR "ZEDKA_SERVER_CA_DIR: ${file} is not named as a production authority (${names})")
    endif()
    if(IS_DIRECTORY "${file}")
      message(FATAL_ERROR "ZEDKA_SERVER_CA_DIR: ${file} is a folder, not a PEM certificate")
    endif()
    execute_process(COMMAND ${ZEDKA_OPENSSL_PROGRAM} x509 -in "${file}" -noout -ext basicConstraints
      RESULT_VARIABLE failed OUTPUT_VARIABLE constraints ERROR_QUIET)
    if(failed)
      message(FATAL_ERROR "ZEDKA_SERVER_CA_DIR: ${file} is missing, unreadable or no PEM certificate")
    endif()
    if(NOT constraints MATCHES "CA:TRUE")
      message(FATAL_ERROR "ZEDKA_SERVER_CA_DIR: ${file} is not a CA certificate (no basicConstraints CA:TRUE)")
    endif()
    # The client trusts the first certificate of a file only, and a key has no
    # place in the bundle: one certificate and nothing else.
    file(READ "${file}" text)
    string(REGEX MATCHALL "-----BEGIN [^-]*-----" blocks "${text}")
    if(NOT blocks STREQUAL "-----BEGIN CERTIFICATE-----")
      list(LENGTH blocks count)
      message(FATAL_ERROR
        "ZEDKA_SERVER_CA_DIR: ${file} holds ${count} PEM blocks; it must hold one authority's certificate alone")
    endif()
    list(APPEND entries "${name}=${file}")
  endforeach()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  endif()
  set(${out} ${entries} PARENT_SCOPE)
endfunction()
