#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what one task needs, only what is missing. Safe to rerun.
#   scripts/setup.sh run       build and start the program (scripts/run.sh)
#   scripts/setup.sh test      run + the test toolchain: GoogleTest, clang and
#                              libFuzzer, clang-format and clang-tidy, the X
#                              tools of the GUI tests, tshark (an independent
#                              decoder of the RTP-MIDI packets we build), the
#                              desktop-file and AppStream validators, the
#                              mDNS daemon, its tools and ip(8) for the discovery tests
#                              (run in a private network namespace), a secret
#                              service (gnome-keyring) for the secret store's test, and the
#                              npm RTP-MIDI peer of the interop tests, and a
#                              peer built on rtpmidid's protocol library when its
#                              sources are beside the project (default)
#   scripts/setup.sh bench     test + gnuplot for the latency plot
#   scripts/setup.sh package   run + what cpack needs for the Debian package
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-test}

RUN="cmake ninja-build g++ pkg-config libwxgtk3.2-dev librtmidi-dev jackd2 libjack-jackd2-dev \
libavahi-client-dev libsecret-1-dev xvfb xauth"
TEST="$RUN libgtest-dev x11-utils xdotool imagemagick clang-14 libclang-rt-14-dev nodejs npm \
desktop-file-utils appstream clang-format-14 clang-tidy-14 tshark avahi-daemon avahi-utils dbus iproute2 \
libfmt-dev gnome-keyring"
case "$what" in
  run) PACKAGES=$RUN ;;
  test) PACKAGES=$TEST ;;
  bench) PACKAGES="$TEST gnuplot-nox" ;;
  # dpkg-shlibdeps (dpkg-dev) and file find the run-time dependencies.
  package) PACKAGES="$RUN dpkg-dev file desktop-file-utils appstream" ;;
  *) echo "usage: scripts/setup.sh [run|test|bench|package]" >&2; exit 2 ;;
esac

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs/npm may come from elsewhere than Debian's archive
    case "$p" in nodejs) command -v node >/dev/null && continue ;; npm) command -v npm >/dev/null && continue ;; esac
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "== installing:$missing"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks about real-time priority on install; answer for it.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

case "$what" in run | package) exit 0 ;; esac

# Independent RTP-MIDI implementation used as a peer by the interop tests.
NODE_DIR="$ROOT/.deps/node"
if [ ! -f "$NODE_DIR/node_modules/rtpmidi/package.json" ]; then
  echo "== installing the npm package rtpmidi@1.0.0 into .deps/node"
  mkdir -p "$NODE_DIR"
  [ -f "$NODE_DIR/package.json" ] || echo '{"name":"orv-test-peers","private":true}' >"$NODE_DIR/package.json"
  # Its optional mDNS module does not build here; it is not needed.
  (cd "$NODE_DIR" && npm install --omit=optional --no-audit --no-fund --loglevel=error rtpmidi@1.0.0) \
    || echo "warning: npm install of rtpmidi failed; the interop tests will fail"
fi

# A second independent RTP-MIDI implementation: rtpmidid's protocol library
# (the daemon most Linux users run), built from its sources into .deps when
# they are beside the project (ORV_PEERS_DIR, by default ../shared/peers).
# Its build script does nothing when the peer is up to date.
PEERS_DIR=${ORV_PEERS_DIR:-$ROOT/../shared/peers}
if [ -f "$PEERS_DIR/rtpmidid/build.sh" ]; then
  bash "$PEERS_DIR/rtpmidid/build.sh" "$ROOT/.deps/rtpmidid/rtppeer-cli" \
    || echo "warning: the rtpmidid peer did not build; its interop tests will fail"
fi
