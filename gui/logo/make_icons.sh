#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the desktop icons gui/logo/icons/NxN.png (16 to 256 px, square,
# transparent margin) from the about-box logo LOGOCL-red.png with ImageMagick.
# The PNGs are committed (the install step copies them into the hicolor
# theme); run this only after changing the logo:  gui/logo/make_icons.sh
set -euo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir/icons"
for n in 16 22 24 32 48 64 128 256; do
  # Without time stamps and other metadata, the same logo gives the same bytes.
  /usr/bin/convert "$dir/LOGOCL-red.png" -background none -filter Lanczos -resize "${n}x${n}" \
    -gravity center -extent "${n}x${n}" -strip -define png:exclude-chunks=date,time \
    "PNG32:$dir/icons/${n}x${n}.png"
done
