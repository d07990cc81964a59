# The hardening every Debian package gets: stack protector (strong), fortified libc calls,
# full RELRO with immediate binding, format-string checks; PIE comes from the compiler's
# default. The flags come from dpkg-buildflags where it exists, so the build follows the
# distribution's choice; elsewhere the same flags are set by hand. The sanitizer and fuzz
# builds keep their own instrumentation (fortified calls confuse AddressSanitizer).
option(KORVELA_HARDEN "Build with the distribution's hardening flags" ON)
if(NOT KORVELA_HARDEN OR KORVELA_SANITIZE OR KORVELA_FUZZ)
  return()
endif()

find_program(KORVELA_DPKG_BUILDFLAGS dpkg-buildflags)
if(KORVELA_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${KORVELA_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Optimisation and debug level are the build type's; the folder mapping is ours
    # (dpkg-buildflags maps the folder it was asked from, not the source tree).
    list(FILTER flags EXCLUDE REGEX "^-O|^-g|prefix-map=")
    set(hardening_${kind} ${flags})
  endforeach()
else()
  set(hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
  set(hardening_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
  set(hardening_LDFLAGS)
  if(NOT APPLE)
    set(hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

# Newer releases add these two (Debian 13 does); hardening-check asks for control-flow
# protection on Debian 12 already.
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KORVELA_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported} AND NOT flag IN_LIST hardening_CXXFLAGS)
    list(APPEND hardening_CXXFLAGS ${flag})
  endif()
endforeach()

# Fortified calls need the optimiser; an unoptimised build would only warn about it.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(FILTER hardening_CPPFLAGS EXCLUDE REGEX "_FORTIFY_SOURCE")
endif()
add_compile_options(${hardening_CPPFLAGS} ${hardening_CXXFLAGS})
add_link_options(${hardening_LDFLAGS})
list(JOIN hardening_CPPFLAGS " " shown)
foreach(kind CXXFLAGS LDFLAGS)
  list(JOIN hardening_${kind} " " more)
  string(APPEND shown " ${more}")
endforeach()
message(STATUS "Hardening: ${shown}")
