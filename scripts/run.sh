#!/usr/bin/env bash
# Builds the control panel and starts it in the current directory (where it
# keeps config.xml). When there is no display it starts a private Xvfb; when
# there is neither an ALSA sequencer nor a JACK server it starts a private
# JACK server with the dummy backend. It stops what it started when the
# program ends.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
APP="$ROOT/build/plain/gui/OrvalisControlPanel"

started=()
cleanup() { for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  fifo=$(mktemp -u); mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  started+=($!)
  read -r -t 20 num <"$fifo"; rm -f "$fifo"
  export DISPLAY=":$num"
  echo "No display: the control panel runs in a private Xvfb on $DISPLAY (stopped when it exits)."
fi

if [ ! -e /dev/snd/seq ] && ! jack_lsp >/dev/null 2>&1; then
  export JACK_DEFAULT_SERVER="orvalis_$$"
  jackd -n "$JACK_DEFAULT_SERVER" -S -d dummy -r 48000 -p 64 >/dev/null 2>&1 &
  started+=($!)
  for _ in $(seq 1 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  echo "No ALSA sequencer and no JACK server: started JACK server '$JACK_DEFAULT_SERVER' (dummy backend)."
  echo "Other programs reach the virtual ports with JACK_DEFAULT_SERVER=$JACK_DEFAULT_SERVER."
fi
export JACK_NO_START_SERVER=1

if [ -x "$APP" ]; then
  "$APP"
else
  echo "The control panel window is not part of this build yet; the engine libraries and tests are built."
fi
