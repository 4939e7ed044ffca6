#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian package into a fresh Debian 12 (bookworm) root and
# checks that it works there:
#   packaging/check-deb-in-chroot.sh [PACKAGE.deb]
#     (default: the newest build/package/orvalis-control-panel_*.deb, made by
#     scripts/package.sh)
#
# Root only: it uses debootstrap, chroot and mount. It needs the Debian archive
# (the first .../debian mirror of /etc/apt/sources.list*, or DEBTEST_MIRROR)
# and takes a few minutes and some hundred MB under /var/tmp; it is therefore not
# part of the tests.
#
#  1. debootstrap --variant=minbase bookworm into DEBTEST_ROOT
#     (/var/tmp/debtest-root, which must not exist yet); mounts /proc, /sys,
#     /dev, /dev/pts and a private /dev/shm there.
#  2. apt-get install --no-install-recommends ./PACKAGE.deb: the Depends line
#     alone must bring every library the program needs. dpkg -L must list the
#     program, the desktop entry, the icons, the metainfo, the manual page and
#     the copyright file.
#  3. desktop-file-validate and appstreamcli validate on the installed files.
#  4. Starts Xvfb (display DEBTEST_DISPLAY, :77; unix socket only, so it cannot
#     meet an X server of the host) and a JACK server with the dummy backend
#     named "debtest" (sockets in the private /dev/shm), then the installed
#     /usr/bin/OrvalisControlPanel in an empty folder with a config.xml holding
#     one enabled session. After 5 s the program must still run, its window
#     must exist and the session's virtual ports must be on the JACK server.
#  5. apt-get purge must leave none of the package's files.
# On exit, also after a failure or an interrupt, it stops the processes it
# started (by process id, and any other process whose root is the chroot),
# unmounts everything under the root and deletes it.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root (debootstrap, chroot, mount)" >&2; exit 2; }
SRC=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  deb=$(ls -t "$SRC"/build/package/orvalis-control-panel_*.deb 2>/dev/null | head -1 || true)
fi
[ -n "$deb" ] && [ -f "$deb" ] || { echo "no package: run scripts/package.sh first" >&2; exit 2; }
CH=${DEBTEST_ROOT:-/var/tmp/debtest-root}
DISP=${DEBTEST_DISPLAY:-:77}
PKG=$(dpkg-deb --field "$deb" Package)

# The mirror the host uses (deb822 "URIs:" or one-line "deb" entries).
sources=$(ls /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
  2>/dev/null || true)
find_mirror() {  # $1: path suffix of the archive, "debian" or "debian-security"
  [ -n "$sources" ] || return 0
  # shellcheck disable=SC2086
  grep -hE '^[[:space:]]*(URIs:|deb[[:space:]])' $sources | tr -s '[:blank:]' '\n' |
    grep -E "^https?://[^[:space:]]+/$1/?\$" | head -1 || true
}
MIRROR=${DEBTEST_MIRROR:-$(find_mirror debian)}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
SECURITY=${DEBTEST_SECURITY_MIRROR:-$(find_mirror debian-security)}

PIDS=()     # background processes started in the root, stopped last first
failed=1
LOGS=/tmp   # inside the root

alive() {  # $1: process id; a child that exited stays a zombie until waited for
  [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null)" != Z ]
}
stop_pid() {  # $1: process id; SIGTERM, then SIGKILL after 5 s
  local pid=$1 i
  alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do alive "$pid" || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
mounts_under_root() {
  awk -v r="$CH" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}
teardown() {
  local rc=$? pid m
  set +e
  if [ "$failed" = 1 ] && [ -d "$CH$LOGS" ]; then
    for f in "$CH$LOGS"/*.log; do
      [ -s "$f" ] && { echo "---- ${f#"$CH"}"; tail -n 30 "$f"; }
    done
  fi
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  # Anything else still running inside the root was started from here too.
  if [ -d "$CH" ]; then
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$CH" ] || continue
      pid=${p#/proc/}
      echo "== stopping $pid, left in the root: $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
      stop_pid "$pid"
    done
  fi
  for m in $(mounts_under_root); do umount "$m" || umount -l "$m"; done
  if [ -n "$(mounts_under_root)" ]; then
    echo "== still mounted under $CH, not deleted:" $(mounts_under_root) >&2
    exit 1
  fi
  rm -rf --one-file-system "$CH"
  [ "$failed" = 0 ] && echo "== PASS: $PKG installs, starts and purges cleanly on a fresh bookworm" ||
    echo "== FAIL (exit $rc)" >&2
  [ "$failed" = 0 ] || exit $((rc == 0 ? 1 : rc))
}
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -e "$CH" ]; then
  echo "$CH exists (left by an earlier run?): remove it first" >&2
  exit 2
fi
trap teardown EXIT
trap 'exit 130' INT TERM

command -v debootstrap >/dev/null || { apt-get update -qq; apt-get install -y -qq debootstrap; }

echo "== debootstrap --variant=minbase bookworm $CH $MIRROR"
debootstrap --variant=minbase bookworm "$CH" "$MIRROR" >/var/tmp/debtest-debootstrap.log 2>&1 ||
  { tail -n 30 /var/tmp/debtest-debootstrap.log; rm -f /var/tmp/debtest-debootstrap.log; fail "debootstrap"; }
rm -f /var/tmp/debtest-debootstrap.log
{
  echo "deb $MIRROR bookworm main"
  echo "deb $MIRROR bookworm-updates main"
  [ -z "$SECURITY" ] || echo "deb $SECURITY bookworm-security main"
} >"$CH/etc/apt/sources.list"
# No service starts inside the root while packages are installed.
printf '#!/bin/sh\nexit 101\n' >"$CH/usr/sbin/policy-rc.d"
chmod 755 "$CH/usr/sbin/policy-rc.d"
mount -t proc proc "$CH/proc"
mount -t sysfs sysfs "$CH/sys"
mount --bind /dev "$CH/dev"
mount --bind /dev/pts "$CH/dev/pts"
mount -t tmpfs -o mode=1777 shm "$CH/dev/shm"   # JACK's sockets and shared memory

ENV=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
     DEBIAN_FRONTEND=noninteractive)
in_root() { chroot "$CH" "${ENV[@]}" "$@"; }

echo "== apt-get install ./$(basename "$deb")"
cp "$deb" "$CH/tmp/"
in_root apt-get update -qq
in_root apt-get install -y --no-install-recommends "/tmp/$(basename "$deb")" >"$CH$LOGS/install.log" 2>&1 ||
  fail "apt-get install of the package"
grep -E "^(Setting up $PKG|[0-9]+ upgraded)" "$CH$LOGS/install.log"
echo "Depends: $(in_root dpkg-query -W -f='${Depends}' "$PKG")"
in_root dpkg -L "$PKG" >"$CH$LOGS/files.txt"
for f in /usr/bin/OrvalisControlPanel /usr/share/applications/org.orvalis.ControlPanel.desktop \
  /usr/share/metainfo/org.orvalis.ControlPanel.metainfo.xml \
  /usr/share/icons/hicolor/16x16/apps/org.orvalis.ControlPanel.png \
  /usr/share/icons/hicolor/256x256/apps/org.orvalis.ControlPanel.png \
  /usr/share/man/man1/OrvalisControlPanel.1.gz "/usr/share/doc/$PKG/copyright"; do
  grep -qx "$f" "$CH$LOGS/files.txt" || fail "dpkg -L $PKG does not list $f"
  [ -f "$CH$f" ] || fail "$f is not installed"
done
echo "dpkg -L: $(grep -c . "$CH$LOGS/files.txt") paths, $(grep -c '/icons/.*\.png$' "$CH$LOGS/files.txt") icons;" \
  "program, desktop entry, metainfo, manual page and copyright present"

echo "== apt-get install xvfb xauth x11-utils jackd2 desktop-file-utils appstream"
in_root apt-get install -y --no-install-recommends xvfb xauth x11-utils jackd2 desktop-file-utils \
  appstream >"$CH$LOGS/tools.log" 2>&1 || fail "apt-get install of the test tools"

echo "== validators"
out=$(in_root desktop-file-validate /usr/share/applications/org.orvalis.ControlPanel.desktop 2>&1) ||
  fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
echo "desktop-file-validate: no message"
in_root appstreamcli validate --no-net --no-color \
  /usr/share/metainfo/org.orvalis.ControlPanel.metainfo.xml || fail "appstreamcli validate"

echo "== Xvfb $DISP, jackd -n debtest (dummy backend)"
# -nolisten local: no abstract socket, which the root would share with the host.
chroot "$CH" "${ENV[@]}" Xvfb "$DISP" -screen 0 1280x800x24 -nolisten tcp -nolisten local \
  >"$CH$LOGS/xvfb.log" 2>&1 &
PIDS+=($!)
for i in $(seq 100); do
  in_root xdpyinfo -display "$DISP" >/dev/null 2>&1 && break
  alive "${PIDS[-1]}" || fail "Xvfb exited"
  sleep 0.1
done
in_root xdpyinfo -display "$DISP" >/dev/null 2>&1 || fail "Xvfb does not answer on $DISP"
chroot "$CH" "${ENV[@]}" JACK_NO_START_SERVER=1 jackd -n debtest -S -d dummy -r 48000 -p 64 \
  >"$CH$LOGS/jackd.log" 2>&1 &
PIDS+=($!)
in_root JACK_NO_START_SERVER=1 jack_wait -s debtest -w -t 10 >/dev/null 2>&1 || fail "jackd did not start"

echo "== /usr/bin/OrvalisControlPanel"
mkdir "$CH/tmp/run"
# One enabled RTP-MIDI session: started, it opens its two virtual ports.
cat >"$CH/tmp/run/config.xml" <<'EOF'
<?xml version='1.0' encoding='utf-8'?>
<orvalisconfig>
	<sessions>
		<session index="1" name="DebTest"  DNS="" enable="1" mode="0" port="47004" connect="0" />
	</sessions>
	<directory>
	</directory>
</orvalisconfig>
EOF
chroot "$CH" "${ENV[@]}" DISPLAY="$DISP" JACK_DEFAULT_SERVER=debtest JACK_NO_START_SERVER=1 \
  sh -c 'cd /tmp/run && exec /usr/bin/OrvalisControlPanel' >"$CH$LOGS/program.log" 2>&1 &
PIDS+=($!)
prog=${PIDS[-1]}
sleep 5
if ! alive "$prog"; then
  st=0; wait "$prog" || st=$?
  fail "the program exited within 5 s, status $st"
fi
echo "alive after 5 s: pid $prog, $(tr '\0' ' ' <"/proc/$prog/cmdline")"
win=$(in_root xwininfo -display "$DISP" -root -tree | grep '"RTP-MIDI / NetUMP Control Panel' || true)
[ -n "$win" ] || fail "no window \"RTP-MIDI / NetUMP Control Panel\" on $DISP"
echo "window: $(echo "$win" | head -1 | sed 's/^ *//')"
ports=$(in_root JACK_DEFAULT_SERVER=debtest JACK_NO_START_SERVER=1 jack_lsp | grep DebTest || true)
[ "$(echo "$ports" | grep -c .)" -ge 2 ] || fail "the session's JACK ports are missing: $ports"
echo "JACK ports:" $ports
for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
PIDS=()
echo "its output:"
sed 's/^/  /' "$CH$LOGS/program.log"

echo "== apt-get purge $PKG"
in_root apt-get purge -y "$PKG" >"$CH$LOGS/purge.log" 2>&1 || fail "apt-get purge"
grep -E "^(Removing|Purging) " "$CH$LOGS/purge.log" || true
if in_root dpkg-query -W "$PKG" >/dev/null 2>&1; then fail "dpkg still knows $PKG"; fi
# dpkg keeps a folder only while it holds files, or belongs to another package.
left=$(while read -r f; do
  if [ -d "$CH$f" ]; then
    [ -n "$(ls -A "$CH$f")" ] || in_root dpkg-query -S "$f" >/dev/null 2>&1 || echo "$f"
  elif [ -e "$CH$f" ]; then
    echo "$f"
  fi
done <"$CH$LOGS/files.txt")
[ -z "$left" ] || fail "left after purge: $left"
echo "purged: none of its files remain"
failed=0
