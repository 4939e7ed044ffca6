# SPDX-License-Identifier: MIT
# The Debian package of the program, made by cpack from the install rules:
#   scripts/package.sh   (configures build/package with BUILD_TESTING=OFF)
# Its version is the project's; its run-time dependencies are those of the
# program's shared libraries, as dpkg-shlibdeps finds them (package dpkg-dev).
set(ORV_PACKAGE_MAINTAINER "Orvalis Control Panel maintainers <maintainers@orvalis.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_VERBATIM_VARIABLES ON)   # the values below reach cpack as written
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RTP-MIDI / NetUMP Control Panel: network MIDI bridge")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop bridge between the MIDI programs of this computer and MIDI devices\n"
    "and computers on the network. Each session is a pair of virtual MIDI ports\n"
    "(ALSA sequencer, or JACK when there is no sequencer) connected to a peer over\n"
    "RTP-MIDI (RFC 6295 with its session protocol and recovery journal) or over\n"
    "NetUMP (Universal MIDI Packets over UDP with forward error correction).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Peers are found and our sessions seen through the mDNS daemon; without it
# the program works as before, without discovery.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
# Without an ALSA sequencer the virtual ports need a running JACK server.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Gzipped manual page and changelog.Debian.gz, added in the staging tree.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/DebianStaging.cmake)
set(CPACK_ORV_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_ORV_MANDIR ${CMAKE_INSTALL_MANDIR})
# "package_source" packs the source tree without builds and installed tools.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build/" "/\\.deps/" "/compile_commands\\.json$")

include(CPack)
