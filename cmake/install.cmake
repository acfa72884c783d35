# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local      (DESTDIR=... in the environment stages it)
#   cd build && cpack                              (korrin_<version>_<arch>.deb)
#
# Components: "korrin" is what a board needs (the program and its manual page)
# and is all the package holds; "sim" is the loader simulator for a
# development machine and "image" the image check for a build machine, both
# installed by `make install` but never packaged.
# The test build of the program (korrin-e2e) is never installed.

include(GNUInstallDirs)

install(TARGETS korrin
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT korrin)
install(FILES ${PROJECT_SOURCE_DIR}/docs/korrin.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT korrin)

install(TARGETS korrin-sim
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT sim)

if(TARGET korrin-image)
  install(TARGETS korrin-image
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT image)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/korrin-image.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT image)
endif()

# --- Debian package -------------------------------------------------------

set(KORRIN_DEB_MAINTAINER "Korrin developers <korrin-dev@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korrin developers")
set(CPACK_PACKAGE_CONTACT "${KORRIN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for a board's STM32 or N32 microcontroller")
set(CPACK_PACKAGE_DESCRIPTION
  "korrin raises the board's update-flag GPIO line, resets the microcontroller
through its reset line, connects to the microcontroller's serial loader and
sends an Intel HEX firmware image to it in 1024-byte frames, each checked
and acknowledged. The loader's answer tells whether the primary (STM32)
image or the N32 image is sent. The exit status (0 or 255) and the level
left on the update-flag line tell an update script how the run ended.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY korrin)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The package holds what a board needs; the simulator and the image check stay out.
set(CPACK_COMPONENTS_ALL korrin)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME korrin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORRIN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Architecture: the cross toolchain files name theirs; a native build asks dpkg.
if(KORRIN_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORRIN_DEB_ARCH})
endif()

# Depends: a dynamically linked native build takes them from the libraries it
# links (dpkg-shlibdeps); a static one needs only /bin/sh and touch,
# which every Debian system has.
if(NOT KORRIN_STATIC AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()

include(CPack)
