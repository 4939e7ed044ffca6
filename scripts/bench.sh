#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the plain tree and runs every benchmark; figures go to build/bench/
# as text (one file per benchmark) and the port-to-port histogram as a PNG.
# Starts its own JACK server (synchronous mode, dummy backend, 48 kHz, period
# 64) and, for the memory and whole-program CPU figures, its own Xvfb; stops
# both by process id. Benchmarks print figures and ratios; none fails on a
# time. About 9 minutes.
#   BENCH_QUICK=1 scripts/bench.sh     shorter runs (a quick look, not for docs)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/setup.sh bench
scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=ON -DORV_BENCH=ON
BIN=build/plain/bench
OUT=build/bench
mkdir -p "$OUT"
export ORV_BENCH_OUT="$ROOT/$OUT"

started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

export JACK_NO_START_SERVER=1
export JACK_DEFAULT_SERVER="orvbench_$$_$RANDOM"
jackd -n "$JACK_DEFAULT_SERVER" -S -d dummy -r 48000 -p 64 >"$OUT/jackd.log" 2>&1 &
started+=($!)
for _ in $(seq 1 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
jack_lsp >/dev/null 2>&1 || { echo "jackd did not start:"; cat "$OUT/jackd.log"; exit 1; }

quick=${BENCH_QUICK:-0}
# RtMidi tries ALSA first and complains on stderr when there is no sequencer.
quiet() { grep -v -E '^(ALSA lib |Midi(In|Out)Alsa::|$)' || true; }
run() {  # run NAME COMMAND...
  local name=$1; shift
  { echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
    "$@" 2>&1 | quiet || echo "($name stopped with exit status $?)"; } | tee "$OUT/$name.txt"
}

if [ "$quick" = 1 ]; then
  run tick "$BIN/bench_tick" 3000 2
  run idle "$BIN/bench_idle" 3 2
  run netpath "$BIN/bench_netpath" 1000 3
  run flood "$BIN/bench_flood" 3
  run port2port "$BIN/bench_port2port" build/plain/tests/bridge/bridge_peer 1000 2
  run inputwait "$BIN/bench_inputwait" 3
  run journal "$BIN/bench_journal" 20 2000
else
  run tick "$BIN/bench_tick" 10000 3
  run idle "$BIN/bench_idle" 10 3
  run netpath "$BIN/bench_netpath" 5000 3
  run flood "$BIN/bench_flood" 10
  run port2port "$BIN/bench_port2port" build/plain/tests/bridge/bridge_peer 5000 5
  run inputwait "$BIN/bench_inputwait" 10
  run journal "$BIN/bench_journal" 120 20000
fi

# Memory, then CPU at rest: the desktop program under a private Xvfb.
fifo=$(mktemp -u); mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >"$OUT/xvfb.log" 2>&1 &
started+=($!)
if read -r -t 20 num <"$fifo"; then
  rm -f "$fifo"
  DISPLAY=":$num" run memory bench/memory.sh build/plain/gui/OrvalisControlPanel \
    build/plain/tests/endurance/endurance_peer 15
  cpu_secs=30; [ "$quick" = 1 ] && cpu_secs=10
  DISPLAY=":$num" run program_cpu bench/program-cpu.sh build/plain/gui/OrvalisControlPanel "$cpu_secs"
else
  rm -f "$fifo"; echo "Xvfb did not start: no memory or program CPU figure"
fi

run memory_engine "$BIN/bench_portsmemory"

if command -v gnuplot >/dev/null && [ -s "$OUT/p2p_floor.txt" ]; then
  gnuplot -e "dir='$OUT'; out='$OUT/port2port-latency.png'" bench/latency.gp \
    && echo "== plot: $OUT/port2port-latency.png"
fi
echo "== results in $OUT/"
