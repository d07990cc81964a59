# `cpack -G DEB` in the build folder makes the installable package and, beside it, its
# debug package (korvela-server-dbgsym_<version>_<arch>.ddeb): the program is stripped
# and its debug information goes there, found by build id.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvela-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvela")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray app that runs the Korvela mail assistant on this computer")
set(CPACK_PACKAGE_DESCRIPTION "Korvela Server sits in the desktop's tray and looks after the Korvela mail
assistant on the user's own computer: it starts the assistant's backend server
on 127.0.0.1, keeps it running, shows its state and explains in one line why
it stopped.

From its menu it also checks that the local Ollama runtime has the language
models the assistant needs and downloads the missing ones, opens remote access
to the assistant through a Tailscale network, hands enrollment codes to the
user's other devices, manages those devices, and installs its own updates.

All of its texts are in Russian.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KORVELA_HOMEPAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvela <${KORVELA_SUPPORT_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebugPackage.cmake)
# The update watch asks the package database for exactly this name and expects exactly
# the project's version (no epoch, no revision), as the version file it reads.
set(CPACK_DEBIAN_PACKAGE_NAME korvela-server)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
# Both packages name one source, so lintian checks them as the pair they are.
set(CPACK_DEBIAN_PACKAGE_SOURCE korvela-server)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# shlibdeps sees only the libraries the program links. The rest is checked by
# scripts/check-package: libcrypto (loaded when first needed), Qt's Russian texts (read
# by name), and the programs the app starts (src/platform/Programs.h): python3 for the
# backend, xdg-utils for the browser, folders and the update package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, xdg-utils, shared-mime-info, desktop-file-utils, libssl3 | libssl3t64, qt6-translations-l10n")
# On a Wayland desktop Qt's Wayland plugin gives the windows the launcher entry's app id
# and takes the activation token a second start hands over; without it Qt runs the app
# through XWayland, where the X11 identity serves.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
