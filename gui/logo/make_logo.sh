#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws the about-box logo LOGOCL-red.png (278 x 253) with ImageMagick.
# The PNG is committed (the build embeds it); run this only to change the
# drawing:  gui/logo/make_logo.sh [OUTPUT]
# then gui/logo/make_icons.sh for the desktop icons made from it.
set -euo pipefail
out=${1:-$(dirname "$0")/LOGOCL-red.png}
red='#C62828'
shade='#7F1616'
# A red badge holding a white five-pin socket (the local MIDI port) with two
# arcs radiating from its upper right (the network link). Centre of the
# socket: 139,128.
pin() {  # pin ANGLE: a pin 44 px from the centre
  awk -v a="$1" 'BEGIN { r = 3.14159265 / 180; x = 139 + 44 * cos(a * r); y = 128 + 44 * sin(a * r);
                         printf " circle %.1f,%.1f %.1f,%.1f", x, y, x + 9, y }'
}
arc() {  # arc RADIUS: round dots 1 degree apart from -80 to -10 degrees
  awk -v R="$1" 'BEGIN { r = 3.14159265 / 180;
    for (a = -80; a <= -10; a += 1) { x = 139 + R * cos(a * r); y = 128 + R * sin(a * r);
                                      printf " circle %.1f,%.1f %.1f,%.1f", x, y, x + 4.5, y } }'
}
pins="$(pin 180)$(pin 225)$(pin 270)$(pin 315)$(pin 0)"
/usr/bin/convert -size 278x253 xc:none \
  -fill "$shade" -draw "roundrectangle 5,7 273,251 40,40" \
  -fill "$red" -draw "roundrectangle 3,2 271,246 40,40" \
  -fill none -stroke white -strokewidth 14 -draw "circle 139,128 139,52" \
  -stroke none -fill white -draw "$pins" -draw "rectangle 129,186 149,210" \
  -draw "$(arc 98)$(arc 116)" \
  -strip "PNG32:$out"
