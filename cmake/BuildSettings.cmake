# Values that name outside parties. Each is a cache variable so a build can point
# elsewhere (-DKORVELA_UPDATE_HOST=...) without editing code.
set(KORVELA_SUPPORT_EMAIL "support@korvela.ru" CACHE STRING "Support mailbox shown in help texts")
set(KORVELA_HOMEPAGE "https://korvela.ru" CACHE STRING "Homepage named by the package and its software-centre listing")
# Software centres show it as the place to get help; the listing takes web addresses only
# (a mailbox is refused), so it is left out while the project has no such page.
set(KORVELA_HELP_URL "" CACHE STRING "Web page for help or bug reports named by the software-centre listing (optional)")
set(KORVELA_UPDATE_HOST "updates.korvela.ru" CACHE STRING "Host that serves /server/latest.json")
set(KORVELA_ENROLL_PUBLIC_KEY "Vw7nFVr0azL6PkPIsDc34+1ZZ20XzzjYge+ryz4+yJs=" CACHE STRING
    "Base64 of the raw 32-byte Ed25519 public key of the enrollment-code issuer")
set(KORVELA_COORDINATION_HOST "net.korvela.ru" CACHE STRING "Coordination-server host accepted in enrollment codes")
set(KORVELA_PREAUTH_KEY_PREFIX "hskey-auth-" CACHE STRING "Prefix of the coordination server's pre-authentication keys")
set(KORVELA_TAILSCALE_DOWNLOAD_MAC "https://tailscale.com/download/mac" CACHE STRING "Tailscale download page for macOS")
set(KORVELA_TAILSCALE_DOWNLOAD_LINUX "https://tailscale.com/download/linux" CACHE STRING "Tailscale download page for Linux")
set(KORVELA_TAILSCALE_DOWNLOAD "https://tailscale.com/download" CACHE STRING "General Tailscale download page")
set(KORVELA_TAILSCALE_DOWNLOAD_SHORT "tailscale.com/download" CACHE STRING "General download page without its scheme, shown in text")
set(KORVELA_TAILSCALE_STORE_SHORT "apps.apple.com/app/tailscale/id1470499037" CACHE STRING "iPhone/iPad store page without its scheme, shown in text")
set(KORVELA_TAILSCALE_DOMAIN_SUFFIX ".ts.net" CACHE STRING "Domain suffix under which the Tailscale service names computers")
set(KORVELA_EXAMPLE_SERVER "https://net.example.org" CACHE STRING "Placeholder of the custom coordination-server field")
# The public keys of the release key pairs (README, "Releases"): the update check takes
# a manifest only when one of them signed it. A list, so a new key can be added before
# the old one is retired: -DKORVELA_UPDATE_KEYS="KEY1;KEY2". Empty in development builds,
# which take the manifest unsigned.
set(KORVELA_UPDATE_KEYS "" CACHE STRING
    "Base64 of the raw 32-byte Ed25519 public keys whose signature the update manifest must carry (a list)")
# A build for users: the update server cannot be pointed elsewhere at run time.
option(KORVELA_RELEASE_BUILD "Build for release: ignore KORVELA_UPDATE_BASE" OFF)
if(KORVELA_RELEASE_BUILD)
  set(KORVELA_RELEASE_BUILD_CXX true)
else()
  set(KORVELA_RELEASE_BUILD_CXX false)
endif()

# A mistyped key would refuse every update, so it stops the build here instead.
set(KORVELA_UPDATE_KEYS_CXX "")
set(KORVELA_UPDATE_KEY_COUNT 0)
foreach(key IN LISTS KORVELA_UPDATE_KEYS)
  string(STRIP "${key}" key)
  if(key STREQUAL "")
    continue()
  endif()
  string(LENGTH "${key}" length)
  if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "KORVELA_UPDATE_KEYS: \"${key}\" is not the Base64 of a raw 32-byte Ed25519 "
                        "public key (44 characters ending in \"=\"); the README's release section shows how "
                        "to print it from the release key")
  endif()
  string(APPEND KORVELA_UPDATE_KEYS_CXX "\"${key}\", ")
  math(EXPR KORVELA_UPDATE_KEY_COUNT "${KORVELA_UPDATE_KEY_COUNT} + 1")
endforeach()
if(KORVELA_RELEASE_BUILD AND KORVELA_UPDATE_KEY_COUNT EQUAL 0)
  message(FATAL_ERROR "A release build (KORVELA_RELEASE_BUILD=ON) needs at least one update key: "
                      "-DKORVELA_UPDATE_KEYS=<Base64 public key of the release key pair>, so that users' "
                      "apps take only updates signed with it (see the README's release section)")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
