#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of the control panel with cpack and prints its
# path: a Release-like build (RelWithDebInfo, stripped) in build/package
# without tests, benchmarks or fuzz targets, installed under /usr.
#   scripts/package.sh     ->  build/package/orvalis-control-panel_<version>-1_<arch>.deb
# Before packing it checks the desktop entry and the AppStream metainfo with
# their validators.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/setup.sh package

echo "== checking the desktop entry and the metainfo"
desktop-file-validate packaging/*.desktop
appstreamcli validate --no-net --no-color packaging/*.metainfo.xml

echo "== build: package"
# Debian's hardening flags, as dpkg-buildflags gives them to Debian packages:
# stack protector, checked C library calls, relocations read-only and bound at
# start-up.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
scripts/build.sh build/package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "-DCMAKE_CXX_FLAGS=$cflags" "-DCMAKE_C_FLAGS=$cflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
rm -f build/package/*.deb
(cd build/package && cpack -G DEB)
deb=$(ls build/package/*.deb)
echo "== package contents"
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb" | awk '$6 !~ /\/$/ { print "  " $6 }'
echo "== package: $ROOT/$deb"
