#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the control panel (build/run, without the tests) and starts it in the
# current directory, where it keeps config.xml. When there is no display it
# starts a private Xvfb; when there is neither an ALSA sequencer nor a JACK
# server it starts a private JACK server with the dummy backend. It stops what
# it started when the program ends.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh" run
"$ROOT/scripts/build.sh" build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
APP="$ROOT/build/run/gui/OrvalisControlPanel"

started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
}
logs=$(mktemp -d)
trap 'cleanup; rm -rf "$logs"' EXIT

if [ -z "${DISPLAY:-}" ]; then
  mkfifo "$logs/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$logs/display" >"$logs/xvfb.log" 2>&1 &
  started+=($!)
  if ! read -r -t 20 num <"$logs/display"; then
    echo "No display, and a private Xvfb could not start: the control panel cannot open its window." >&2
    echo "Xvfb said:" >&2
    cat "$logs/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$num"
  echo "No display: the control panel runs in a private Xvfb on $DISPLAY (stopped when it exits)."
fi

if [ ! -e /dev/snd/seq ] && ! jack_lsp >/dev/null 2>&1; then
  export JACK_DEFAULT_SERVER="orvalis_$$"
  jackd -n "$JACK_DEFAULT_SERVER" -S -d dummy -r 48000 -p 64 >"$logs/jackd.log" 2>&1 &
  started+=($!)
  for _ in $(seq 1 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  if ! jack_lsp >/dev/null 2>&1; then
    echo "No ALSA sequencer, and a private JACK server could not start: sessions cannot be enabled." >&2
    echo "jackd said:" >&2
    cat "$logs/jackd.log" >&2
  else
    echo "No ALSA sequencer and no JACK server: started JACK server '$JACK_DEFAULT_SERVER' (dummy backend)."
    echo "The session ports are those of its clients \"RtMidi Input Client\" and \"RtMidi Output Client\";"
    echo "other programs reach them with JACK_DEFAULT_SERVER=$JACK_DEFAULT_SERVER."
  fi
fi
export JACK_NO_START_SERVER=1

"$APP"
