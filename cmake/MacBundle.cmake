# The app on Apple platforms: the bundle "Korvela Server.app" in the build folder.
# src/CMakeLists.txt includes this right after it defines the korvela-server target.
#
#   Contents/Info.plist                  cmake/InfoPlist.cmake, with the project's version
#   Contents/MacOS/Korvela Server        the program
#   Contents/Resources/backend           the backend (KORVELA_MAC_BACKEND)
#   Contents/Resources/python/bin/python3  its interpreter (KORVELA_MAC_PYTHON)
#   Contents/Resources/tailscale/        tailscale and tailscaled (KORVELA_MAC_TAILSCALE)
#   Contents/Frameworks/libcrypto.3.dylib  OpenSSL's libcrypto, which the app loads by
#                                        this path when first needed (platform/Crypto)
#
# Contents/Resources is where the app looks for them (platform/PlatformProfile). Qt's
# frameworks and plug-ins are added by macdeployqt, signing and the installer package
# follow: docs/macos.md.

set(KORVELA_MAC_BACKEND "${PROJECT_SOURCE_DIR}/resources/backend" CACHE PATH
    "The backend's folder (the app.native.boot module) for the bundle")
set(KORVELA_MAC_PYTHON "" CACHE PATH
    "A self-contained Python for the bundle: a folder whose bin/python3 runs the backend. Empty: a link to this computer's python3, enough to run from the build folder, never to ship")
set(KORVELA_MAC_TAILSCALE "" CACHE PATH
    "A folder holding the tailscale and tailscaled programs for the bundle. Empty: none; the app then uses an installed Tailscale")

# The bundle says it needs macOS 14: the code must not ask for more (or be built for less).
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET VERSION_EQUAL 14.0)
  message(WARNING "MacBundle: configure with -DCMAKE_OSX_DEPLOYMENT_TARGET=14.0 (LSMinimumSystemVersion is 14.0)")
endif()

set(KORVELA_BUNDLE_VERSION ${PROJECT_VERSION})
set(KORVELA_INFO_PLIST ${CMAKE_BINARY_DIR}/generated/Info.plist)
include(${CMAKE_CURRENT_LIST_DIR}/InfoPlist.cmake)

# The rendered list holds no ${…} or @…@ left for CMake's own pass over it.
set_target_properties(korvela-server PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME "${KORVELA_BUNDLE_NAME}"
    MACOSX_BUNDLE_INFO_PLIST ${KORVELA_INFO_PLIST})

# libcrypto is loaded at run time, so macdeployqt does not see it: the bundle gets the
# library found at configure time under the name the app asks for.
string(REGEX MATCH "^[0-9]+" KORVELA_CRYPTO_MAJOR "${OPENSSL_VERSION}")
if(NOT OPENSSL_CRYPTO_LIBRARY MATCHES "\\.dylib$" OR NOT KORVELA_CRYPTO_MAJOR)
  message(FATAL_ERROR "MacBundle: no shared OpenSSL libcrypto found (${OPENSSL_CRYPTO_LIBRARY}); set OPENSSL_ROOT_DIR")
endif()

# After every build: what changed in the resources is copied into the bundle.
add_custom_command(TARGET korvela-server POST_BUILD
    COMMAND ${CMAKE_COMMAND}
        -DKORVELA_RESOURCES=$<TARGET_BUNDLE_CONTENT_DIR:korvela-server>/Resources
        -DKORVELA_FRAMEWORKS=$<TARGET_BUNDLE_CONTENT_DIR:korvela-server>/Frameworks
        -DKORVELA_MAC_CRYPTO=${OPENSSL_CRYPTO_LIBRARY}
        -DKORVELA_CRYPTO_NAME=libcrypto.${KORVELA_CRYPTO_MAJOR}.dylib
        -DKORVELA_MAC_BACKEND=${KORVELA_MAC_BACKEND}
        -DKORVELA_MAC_PYTHON=${KORVELA_MAC_PYTHON}
        -DKORVELA_MAC_TAILSCALE=${KORVELA_MAC_TAILSCALE}
        -P ${CMAKE_CURRENT_LIST_DIR}/MacBundleResources.cmake
    COMMENT "Resources of ${KORVELA_BUNDLE_NAME}.app"
    VERBATIM)
