# The Debian packages: `scripts/package` builds them with the distribution's
# hardening flags; `cpack -G DEB` in any build folder gives the same layout.
#
# One build gives several binary packages: tarvio-helper (the executable, the
# speech and recording modules) and one package per optional module, named
# tarvio-helper-<component>, which depends on the same version of the helper
# and which the helper recommends, so that a desktop without that service's
# libraries can leave it out and the helper serves without it.
#
# Adding a module package takes two steps: install the module with
# `COMPONENT <component>` (src/app/CMakeLists.txt) and add one
# tarvio_module_package(<component> ...) call below. scripts/package and
# scripts/check-package find it by its name.

set(tarvio_doc_files ${CMAKE_CURRENT_LIST_DIR}/copyright)
# Debian wants the changelog compressed, without a time stamp in the header.
set(tarvio_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${tarvio_changelog}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${tarvio_changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
add_custom_target(tarvio_changelog ALL DEPENDS ${tarvio_changelog})
list(APPEND tarvio_doc_files ${tarvio_changelog})

install(FILES ${tarvio_doc_files} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvio-helper COMPONENT helper)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helper)
set(CPACK_PACKAGE_NAME tarvio-helper)
set(CPACK_PACKAGE_VERSION ${TARVIO_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvio developers <helper@tarvio.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: the packages of the libraries each package's files link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME tarvio-helper)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "desktop services for the Tarvio assistant
A program that the Tarvio desktop assistant starts as a child process and
talks to in JSON lines. It gives the assistant the user's calendars and
reminders, on-device transcription of short voice commands, meeting recording
(microphone and the computer's sound into one WAV file), and small desktop
queries: screens, clipboard and temperatures.")
# Only some methods need these: English transcription, recording, screens and
# the clipboard (Xwayland serves a Wayland desktop). The module packages are
# added by tarvio_module_package.
set(CPACK_DEBIAN_HELPER_PACKAGE_RECOMMENDS
  "pocketsphinx-en-us, pulseaudio | pipewire-pulse, xserver-xorg | xwayland | xserver")

# tarvio_module_package(<component> <summary> <description> [<recommends>]):
# the package tarvio-helper-<component> of the files installed with that
# component, with its own copy of the documents Debian asks of every package.
function(tarvio_module_package component summary description)
  set(package tarvio-helper-${component})
  string(TOUPPER ${component} key)
  install(FILES ${tarvio_doc_files} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${key}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${key}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${key}_PACKAGE_DEPENDS "tarvio-helper (= ${TARVIO_VERSION})" PARENT_SCOPE)
  if(ARGC GREATER 3)
    set(CPACK_DEBIAN_${key}_PACKAGE_RECOMMENDS "${ARGV3}" PARENT_SCOPE)
  endif()
  set(CPACK_DEBIAN_HELPER_PACKAGE_RECOMMENDS "${CPACK_DEBIAN_HELPER_PACKAGE_RECOMMENDS}, ${package}" PARENT_SCOPE)
endfunction()

tarvio_module_package(calendar-eds "Evolution Data Server calendars for the Tarvio helper"
  "The module through which the Tarvio helper serves the calendars and task
lists of Evolution Data Server: GNOME Calendar's, Evolution's and those of
GNOME Online Accounts. Without it the helper serves its own calendar store."
  "evolution-data-server")

include(CPack)
