# Renders the app bundle's Info.plist from resources/macos/Info.plist.in. The Apple build
# includes this file (cmake/MacBundle.cmake); the bundle test runs it on its own, the
# same way:
#   cmake -DKORVELA_BUNDLE_VERSION=1.2.3 -DKORVELA_INFO_PLIST=/path/Info.plist -P cmake/InfoPlist.cmake

# The bundle's name is also its executable's name: "/Applications/Korvela Server.app",
# where the installed-update watch looks (platform/PlatformProfile).
set(KORVELA_BUNDLE_NAME "Korvela Server")
# Also the installer package's identifier and the launch agent's label.
set(KORVELA_BUNDLE_IDENTIFIER "com.korvela.server")

# The system reads both version keys as one to three whole numbers separated by dots.
if(NOT KORVELA_BUNDLE_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?$")
  message(FATAL_ERROR "InfoPlist: the version \"${KORVELA_BUNDLE_VERSION}\" is not one to three numbers separated by dots")
endif()
if(NOT KORVELA_INFO_PLIST)
  message(FATAL_ERROR "InfoPlist: KORVELA_INFO_PLIST names no file to write")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/../resources/macos/Info.plist.in ${KORVELA_INFO_PLIST} @ONLY)
