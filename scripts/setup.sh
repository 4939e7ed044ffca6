#!/usr/bin/env bash
# Installs what building and testing need, only when it is missing: Debian
# packages and the npm peer used by the interoperability tests. Safe to rerun.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

PACKAGES="cmake ninja-build g++ pkg-config libwxgtk3.2-dev librtmidi-dev libgtest-dev \
jackd2 libjack-jackd2-dev xvfb xauth x11-utils xdotool imagemagick clang-14 libclang-rt-14-dev \
nodejs npm gnuplot-nox"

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
