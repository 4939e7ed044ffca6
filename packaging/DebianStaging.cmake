# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree of the package,
# after the install rules and before packing. For the Debian package: manual
# pages are gzipped, and the documentation folder holds changelog.Debian.gz
# beside the copyright file.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/${CPACK_ORV_DOCDIR}")
  message(FATAL_ERROR "no ${CPACK_ORV_DOCDIR} in the staging tree ${root}")
endif()

file(GLOB_RECURSE pages "${root}/${CPACK_ORV_MANDIR}/*.[1-9]")
set(changelog "${root}/${CPACK_ORV_DOCDIR}/changelog.Debian")
# SOURCE_DATE_EPOCH, when set, fixes the date for a reproducible package.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${changelog}"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) stable; urgency=medium\n"
  "\n"
  "  * Release ${CPACK_PACKAGE_VERSION}, packaged with CPack.\n"
  "\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
foreach(f ${pages} "${changelog}")
  # -n: no name or time stamp inside, so the same file gives the same bytes.
  execute_process(COMMAND gzip -9nf "${f}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${f} failed")
  endif()
endforeach()
