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
