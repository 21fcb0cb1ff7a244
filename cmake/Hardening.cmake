# Release builds (scripts/package.sh, an install from the sources) take Debian's hardening flags,
# as dpkg-buildflags gives them with every hardening feature on: stack protector, fortified C
# library calls, format checks, read-only relocations bound at start. The module, its Java Card
# library and zedka parse card, ASN.1 and network bytes. Only the hardening flags are taken; the
# build type keeps its optimisation and debug options. The developer tree (RelWithDebInfo) takes
# them too: its tests try the code as it ships, and ccache serves the package build's objects from
# its compile. Sanitizer and debug trees keep their own.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$" AND NOT DUNVALE_SANITIZE)
  find_program(DUNVALE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(DUNVALE_DPKG_BUILDFLAGS)
    set(hardening_pattern "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-Wformat|-Werror=format|-D_FORTIFY_SOURCE|-Wl,-z,)")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DUNVALE_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags INCLUDE REGEX "${hardening_pattern}")
      set(hardening_${kind} ${flags})
    endforeach()
  else()
    # Not a Debian system: the same flags by hand.
    set(hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
    set(hardening_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
    set(hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  add_compile_options(${hardening_CPPFLAGS} ${hardening_CXXFLAGS})
  add_link_options(${hardening_LDFLAGS})
  string(REPLACE ";" " " hardening_text "${hardening_CPPFLAGS};${hardening_CXXFLAGS};${hardening_LDFLAGS}")
  message(STATUS "Release hardening: ${hardening_text}")
endif()
