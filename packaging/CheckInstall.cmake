# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... -DICON_SIZES="16;..." -DVERSION=...
#       -DBINDIR=... -DDATADIR=... -DDOCDIR=... -DMANDIR=... -P CheckInstall.cmake
# Installs the build tree into PREFIX and checks what a desktop and a package
# manager look for: the program, the desktop entry that starts it, an icon of
# every size under the name the entry gives, the metainfo that points to the
# entry and lists this version, the manual page and the licence.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(failures "")
set(desktop "${PREFIX}/${DATADIR}/applications/${APP_ID}.desktop")
set(metainfo "${PREFIX}/${DATADIR}/metainfo/${APP_ID}.metainfo.xml")
foreach(f "${desktop}" "${metainfo}" "${PREFIX}/${DOCDIR}/copyright")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The desktop entry starts the installed program, which has a manual page,
# and names the icon.
file(STRINGS "${desktop}" exec_line REGEX "^Exec=")
string(REGEX REPLACE "^Exec=([^ ]*).*" "\\1" exec "${exec_line}")
if(NOT EXISTS "${PREFIX}/${MANDIR}/man1/${exec}.1")
  string(APPEND failures "  no manual page ${MANDIR}/man1/${exec}.1\n")
endif()
execute_process(COMMAND test -f "${PREFIX}/${BINDIR}/${exec}" -a -x "${PREFIX}/${BINDIR}/${exec}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  string(APPEND failures "  Exec=${exec}: no such program in ${BINDIR}\n")
endif()
file(STRINGS "${desktop}" icon_line REGEX "^Icon=")
if(NOT icon_line STREQUAL "Icon=${APP_ID}")
  string(APPEND failures "  ${icon_line}: expected Icon=${APP_ID}\n")
endif()

foreach(size ${ICON_SIZES})
  set(icon "${PREFIX}/${DATADIR}/icons/hicolor/${size}x${size}/apps/${APP_ID}.png")
  if(NOT EXISTS "${icon}")
    string(APPEND failures "  missing icon ${size}x${size}/apps/${APP_ID}.png\n")
    continue()
  endif()
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  file(READ "${icon}" header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  if(NOT width EQUAL size OR NOT height EQUAL size)
    string(APPEND failures "  ${size}x${size}/apps/${APP_ID}.png is ${width}x${height}\n")
  endif()
endforeach()

# The metainfo names the entry and lists this version among its releases.
file(READ "${metainfo}" xml)
string(FIND "${xml}" "<id>${APP_ID}</id>" at)
if(at LESS 0)
  string(APPEND failures "  metainfo: no <id>${APP_ID}</id>\n")
endif()
string(FIND "${xml}" "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>" at)
if(at LESS 0)
  string(APPEND failures "  metainfo: does not launch ${APP_ID}.desktop\n")
endif()
string(FIND "${xml}" "<release version=\"${VERSION}\"" at)
if(at LESS 0)
  string(APPEND failures "  metainfo: no <release version=\"${VERSION}\">\n")
endif()

if(failures)
  message(FATAL_ERROR "install tree ${PREFIX}:\n${failures}")
endif()
message(STATUS "install tree ${PREFIX}: complete")
