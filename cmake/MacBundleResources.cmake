# Fills Contents/Resources of the app bundle after each build (cmake/MacBundle.cmake runs
# it). file(COPY) skips files already there with the same time stamp, so a rebuild copies
# only what changed.
#   KORVELA_RESOURCES      the bundle's Contents/Resources
#   KORVELA_MAC_BACKEND    the backend's folder
#   KORVELA_MAC_PYTHON     a self-contained Python (bin/python3), or empty
#   KORVELA_MAC_TAILSCALE  a folder with tailscale and tailscaled, or empty
#   KORVELA_FRAMEWORKS     the bundle's Contents/Frameworks
#   KORVELA_MAC_CRYPTO     OpenSSL's shared libcrypto (a link to it will do)
#   KORVELA_CRYPTO_NAME    the name the app loads it by (platform/Crypto)

if(NOT IS_DIRECTORY "${KORVELA_MAC_BACKEND}/app/native")
  message(FATAL_ERROR "MacBundle: ${KORVELA_MAC_BACKEND} holds no backend (app/native)")
endif()
file(COPY "${KORVELA_MAC_BACKEND}/" DESTINATION "${KORVELA_RESOURCES}/backend"
     PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)

if(KORVELA_MAC_PYTHON)
  if(NOT EXISTS "${KORVELA_MAC_PYTHON}/bin/python3")
    message(FATAL_ERROR "MacBundle: ${KORVELA_MAC_PYTHON} has no bin/python3")
  endif()
  # Links inside the Python (bin/python3 -> python3.12) stay links.
  file(COPY "${KORVELA_MAC_PYTHON}/" DESTINATION "${KORVELA_RESOURCES}/python"
       PATTERN "__pycache__" EXCLUDE)
elseif(NOT EXISTS "${KORVELA_RESOURCES}/python/bin/python3")
  # For running from the build folder only: a link out of the bundle cannot be signed.
  find_program(system_python NAMES python3 REQUIRED)
  file(MAKE_DIRECTORY "${KORVELA_RESOURCES}/python/bin")
  file(CREATE_LINK "${system_python}" "${KORVELA_RESOURCES}/python/bin/python3" SYMBOLIC)
endif()

if(KORVELA_MAC_TAILSCALE)
  foreach(tool tailscale tailscaled)
    if(NOT EXISTS "${KORVELA_MAC_TAILSCALE}/${tool}")
      message(FATAL_ERROR "MacBundle: ${KORVELA_MAC_TAILSCALE} has no ${tool}")
    endif()
  endforeach()
  file(COPY "${KORVELA_MAC_TAILSCALE}/tailscale" "${KORVELA_MAC_TAILSCALE}/tailscaled"
       DESTINATION "${KORVELA_RESOURCES}/tailscale")
endif()

# The library itself, not a link to it, under the name the app asks for.
file(REAL_PATH "${KORVELA_MAC_CRYPTO}" crypto)
file(MAKE_DIRECTORY "${KORVELA_FRAMEWORKS}")
file(COPY_FILE "${crypto}" "${KORVELA_FRAMEWORKS}/${KORVELA_CRYPTO_NAME}" ONLY_IF_DIFFERENT)
