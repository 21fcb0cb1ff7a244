# The product's version, one source for the module's C_GetInfo, zedka's About page and Version
# Info, and the packages: the project's version, as major.minor.patch.
function(dunvale_product_version out)
  if(PROJECT_VERSION_PATCH STREQUAL "")
    set(${out} "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0" PARENT_SCOPE)
  else()
    set(${out} "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}" PARENT_SCOPE)
  endif()
endfunction()

# A copy of a shipped data file with its version line set to `version`: the configuration's
# PROD_VERSION (About) and the registry's "ProductVersion" (Version Info, and what decides that
# a user's registry is refreshed). Written only when it changes.
function(dunvale_stamp_product_version source destination version)
  file(READ ${source} text)
  string(REGEX REPLACE "(^|\n)PROD_VERSION=[^\r\n]*" "\\1PROD_VERSION=${version}" text "${text}")
  string(REGEX REPLACE "(^|\n)\"ProductVersion\"=\"[^\"\r\n]*\"" "\\1\"ProductVersion\"=\"${version}\""
    text "${text}")
  set(current "")
  if(EXISTS ${destination})
    file(READ ${destination} current)
  endif()
  if(NOT current STREQUAL text)
    file(WRITE ${destination} "${text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# The build's version, one place for `zedka --version`, its manual page, About, Version Info's
# zedka row and the packages: packaging/version.sh at configure time (3.0+git<commit time>.<hash>,
# with the build's time after it when the tree has uncommitted changes). The time is taken once
# so that the version and the changelog entry agree.
function(dunvale_build_version out_version out_entry)
  string(TIMESTAMP built "%Y%m%d.%H%M%S" UTC)
  foreach(kind version entry)
    set(args ${PROJECT_VERSION})
    if(kind STREQUAL entry)
      set(args --entry ${PROJECT_VERSION})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DUNVALE_BUILD_TIME=${built}
      ${CMAKE_SOURCE_DIR}/packaging/version.sh ${args}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
    set(${kind} "${text}")
  endforeach()
  string(STRIP "${version}" version)
  set(${out_version} "${version}" PARENT_SCOPE)
  set(${out_entry} "${entry}" PARENT_SCOPE)
endfunction()
